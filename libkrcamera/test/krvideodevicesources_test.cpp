#include "cameratest.hpp"

#include "../../libkrplatform/test/patience.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <utility>

namespace KR {

using testing::AllOf;
using testing::HasSubstr;
using testing::StartsWith;

class SourceTest : public CameraTest {
protected:
    std::string startError(const std::string& source) {
        return errorOf([&] { start({"test", source}); });
    }
    std::string openError(const std::string& source) {
        start({"test", source});
        return errorOf([&] { subscribe(1); });
    }
    /// Fetches all images. \return their number, and the error that follows them
    std::pair<int, std::string> drain(const std::string& id) {
        int images = 0;
        for (;;) {
            const std::string error = errorOf([&] { fetch(id); });
            if (error != "no error") {
                return {images, error};
            }
            ++images;
        }
    }

    TemporaryFolder folder;
};

TEST_F(SourceTest, UnknownSchemesAreRefusedAtConstructionWithTheSupportedOnes) {
    for (const std::string source : {"webcam:0", "/dev/video0", "", "TEST"}) {
        EXPECT_EQ(startError(source), "KRVideoDevice: camera 1: camera source \"" + source +
                                          "\" is not supported; supported are test, test:PATTERN, file:PATH, "
                                          "image:PATH, v4l2:DEVICE, http://..., https://..., rtsp://..., "
                                          "oxv:PATH[#STREAM][?pace=own|fetch], gst:PIPELINE");
    }
    for (const std::string source :
         {"file:", "file", "v4l2:", "gst:", "image:", "oxv:", "test:", "http:", "http:///", "rtsp:host"}) {
        EXPECT_THAT(startError(source),
                    HasSubstr("camera source \"" + source + "\" is incomplete; supported are"));
    }
}

TEST_F(SourceTest, UnknownPatternsAreRefusedWithTheKnownOnes) {
    EXPECT_THAT(
        startError("test:polka-dots"),
        AllOf(StartsWith("KRVideoDevice: camera 1: there is no test pattern \"polka-dots\"; the patterns "
                         "are smpte, snow, black, "),
              HasSubstr(", ball, ")));
}

TEST_F(SourceTest, AServiceHas1To128Cameras) {
    EXPECT_EQ(errorOf([&] { start({}); }), "KRVideoDevice: 0 camera sources were given; expected 1 to 128");
    EXPECT_EQ(errorOf([&] { start(std::vector<std::string>(129, "test")); }),
              "KRVideoDevice: 129 camera sources were given; expected 1 to 128");
    start(std::vector<std::string>(128, "test"));
    EXPECT_EQ(fetch(subscribe(127)).camera, 127);
}

TEST_F(SourceTest, AMissingFileIsNamedAndTheOtherCamerasRun) {
    EXPECT_THAT(openError("file:/nonexistent/film.avi"),
                AllOf(StartsWith("subscribeCamera: camera 1 (file:/nonexistent/film.avi) cannot be opened: "),
                      HasSubstr("No such file \"/nonexistent/film.avi\"")));
    fetch(subscribe(0));
}

TEST_F(SourceTest, AFileThatIsNotAFilmIsRefused) {
    const std::string text = folder / "film.txt";
    std::ofstream(text) << "It was a dark and stormy night.\n";
    EXPECT_THAT(openError("file:" + text), HasSubstr("cannot be opened: Could not determine type of stream"));
    const std::string sound = folder / "sound.wav";
    runPipeline("audiotestsrc num-buffers=5 ! wavenc ! filesink location=" + sound);
    EXPECT_THAT(openError("file:" + sound), HasSubstr("cannot be opened: there is no video in it"));
    EXPECT_THAT(openError("file:" + (folder / ".")), HasSubstr("is a directory"));
}

TEST_F(SourceTest, AFileThatNeverDeliversAnImageIsAnError) {
    const std::string damaged = folder / "damaged.y4m"; // looks like MPEG video without a picture
    constexpr std::array<unsigned char, 75> header{
        0x5b, 0x55, 0x56, 0x34, 0x4d, 0x50, 0x45, 0x47, 0x32, 0x20, 0xff, 0x31, 0x36, 0x02, 0x04,
        0x00, 0x00, 0x32, 0x30, 0x8a, 0xdc, 0x46, 0x31, 0x30, 0x30, 0x30, 0x30, 0x30, 0x80, 0x10,
        0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0xff, 0xfe, 0x10, 0x10, 0x10, 0x80,
        0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00, 0x00, 0x18, 0x11, 0x00, 0x10, 0x10, 0x10,
        0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x80, 0x80, 0x80, 0x80, 0x10, 0x10, 0x10, 0x14};
    std::ofstream(damaged, std::ios::binary)
        << std::string(header.begin(), header.end()) << std::string(2925, '\x10');
    const std::string subtitles = folder / "subtitles.vtt";
    std::ofstream(subtitles) << "WEBVTT\n\n";
    start({"file:" + damaged, "file:" + subtitles, "test"});
    const auto openErrorOf = [this](int camera) {
        return std::async(std::launch::async, [this, camera] { return errorOf([&] { subscribe(camera); }); });
    };
    auto damagedError = openErrorOf(0);
    auto subtitlesError = openErrorOf(1);
    EXPECT_EQ(test::resultOf(damagedError),
              "subscribeCamera: camera 0 (file:" + damaged + ") cannot be opened: there is no video in it");
    EXPECT_EQ(test::resultOf(subtitlesError),
              "subscribeCamera: camera 1 (file:" + subtitles + ") cannot be opened: there is no video in it");
    fetch(subscribe(2));
}

// Opening a pipe would block until someone writes to it.
TEST_F(SourceTest, APipeIsNotOpenedAsAFile) {
    const std::string pipe = folder / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string scheme : {"file:", "image:", "oxv:"}) {
        start({scheme + pipe});
        auto opening = std::async(std::launch::async, [this] { return errorOf([this] { subscribe(); }); });
        EXPECT_THAT(test::resultOf(opening),
                    AllOf(StartsWith("subscribeCamera: camera 0 (" + scheme + pipe + ") cannot be opened: "),
                          HasSubstr("not a regular file")));
    }
}

TEST_F(SourceTest, AMissingDecoderIsNamed) {
    const std::string film = folder / "film.avi";
    writeFilm(film);
    std::ostringstream content;
    content << std::ifstream(film, std::ios::binary).rdbuf();
    std::string bytes = content.str();
    for (std::size_t at = 0; (at = bytes.find("MJPG", at)) != std::string::npos;) {
        bytes.replace(at, 4, "XQZW");
    }
    std::ofstream(film, std::ios::binary) << bytes;
    EXPECT_THAT(openError("file:" + film), AllOf(HasSubstr("(missing: "), HasSubstr("decoder)")));
}

TEST_F(SourceTest, AnInvalidPipelineIsRefusedWithGStreamersReason) {
    EXPECT_EQ(openError("gst:total garbage"),
              "subscribeCamera: camera 1 (gst:total garbage) cannot be opened: no element \"total\"");
    EXPECT_THAT(openError("gst:videotestsrc ! "), HasSubstr("cannot be opened: syntax error"));
    EXPECT_THAT(openError("gst:audiotestsrc"), HasSubstr("could not link"));
    EXPECT_THAT(openError("gst:videotestsrc ! fakesink"), HasSubstr("could not link"));
    fetch(subscribe(0));
}

TEST_F(SourceTest, AMissingDeviceIsNamed) {
    EXPECT_EQ(
        openError("v4l2:/dev/nonexistent"),
        "subscribeCamera: camera 1 (v4l2:/dev/nonexistent) cannot be opened: No such file or directory");
    const std::string id = subscribe(0);
    EXPECT_EQ(
        errorOf([&] { proxy->setActiveCamera(id, 1); }),
        "setActiveCamera: camera 1 (v4l2:/dev/nonexistent) cannot be opened: No such file or directory");
}

// GLib would terminate the process if it could not allocate them.
TEST_F(SourceTest, TooLargePicturesAreRefusedBeforeAllocation) {
    const std::string wide = folder / "wide.png";
    runPipeline("videotestsrc num-buffers=1 ! video/x-raw,width=8193,height=2 ! pngenc ! filesink location=" +
                wide);
    for (const std::string scheme : {"file:", "image:"}) {
        EXPECT_THAT(openError(scheme + wide), HasSubstr("pictures are larger than 8192x8192"));
    }
    EXPECT_THAT(openError("gst:videotestsrc ! video/x-raw,width=30000,height=30000"),
                HasSubstr("could not link"));
    const std::string widest = folder / "widest.png";
    runPipeline("videotestsrc num-buffers=1 ! video/x-raw,width=8192,height=2 ! pngenc ! filesink location=" +
                widest);
    start({"image:" + widest});
    fetch(subscribe());
}

TEST_F(SourceTest, ASourceThatDeliversNothingCannotBeOpened) {
    EXPECT_THAT(openError("gst:videotestsrc num-buffers=0"), HasSubstr("the source has ended"));
}

TEST_F(SourceTest, APipelineIsACamera) {
    start({"gst:videotestsrc pattern=white is-live=true ! video/x-raw,format=GRAY8,width=320,height=240",
           "gst:videotestsrc pattern=red ! video/x-raw,format=BGR,width=96,height=64,framerate=25/1"});
    const std::string gray = subscribe(0, Resolution::QuarterVga, Space::Luma);
    EXPECT_GT(fetch(gray).at(10, 10)[0], 230);
    const std::string red = subscribe(1, 0, Space::Rgb);
    for (int i = 0; i < 5; ++i) {
        const std::vector<int> pixel = fetch(red).at(159, 119);
        EXPECT_GT(pixel[0], 250);
        EXPECT_LT(pixel[1] + pixel[2], 10);
    }
}

TEST_F(SourceTest, APipelineMayEndInAnElementThatAddsItsPadsLater) {
    const std::string film = folder / "film.avi";
    writeFilm(film);
    start({"gst:filesrc location=" + film + " ! decodebin"});
    fetch(subscribe(0));
}

TEST_F(SourceTest, TwoCamerasRunAtOnce) {
    start({"test:red", "test:blue"});
    const std::string red = subscribe(0, Resolution::QuarterVga, Space::Rgb);
    const std::string blue = subscribe(1, Resolution::QuarterVga, Space::Rgb);
    for (int i = 0; i < 5; ++i) {
        EXPECT_GT(fetch(red).at(0, 0)[0], 250);
        EXPECT_GT(fetch(blue).at(0, 0)[2], 250);
    }
}

TEST_F(SourceTest, AFailedPipelineIsReportedAndCanBeUnsubscribed) {
    const std::string source = "gst:videotestsrc is-live=true ! identity error-after=5";
    start({source, "test"});
    const std::string id = subscribe();
    const auto [images, error] = drain(id);
    EXPECT_GE(images, 1);
    EXPECT_LE(images, 4);
    EXPECT_THAT(error,
                StartsWith("getImageRemote: camera 0 (" + source + ") has failed: Failed after iterations"));
    proxy->releaseImage(id);
    EXPECT_TRUE(proxy->setResolution(id, 1));
    EXPECT_TRUE(proxy->setActiveCamera(id, 1));
    EXPECT_EQ(fetch(id).camera, 1);
    proxy->unsubscribe(id);
}

// Ten images, 35 fetched: it restarted three times.
TEST_F(SourceTest, AFileIsLoopedAndItsCaptureTimesIncrease) {
    const std::string film = folder / "quoted \"film\" \\ with 'blanks'.avi";
    writeFilm(folder / "film.avi", "green");
    std::filesystem::rename(folder / "film.avi", film);
    start({"file:" + film});
    const std::string id = subscribe(0, Resolution::QuarterVga, Space::Rgb);
    const Image last = fetchInOrder(id, 35, [](const Image& image) {
        const std::vector<int> pixel = image.at(160, 120);
        EXPECT_GT(pixel[1], 245);
        EXPECT_LT(pixel[0] + pixel[2], 20);
    });
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    EXPECT_LT(last.time_usec, std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

TEST_F(SourceTest, AFileThatCannotSeekIsAlsoLooped) {
    const std::string film = folder / "film.multipart";
    runPipeline("videotestsrc num-buffers=3 ! video/x-raw,width=320,height=240 ! jpegenc ! multipartmux"
                " ! filesink location=" +
                film);
    start({"file:" + film});
    const std::string id = subscribe(0, Resolution::QuarterVga, Space::Rgb);
    fetchInOrder(id, 10);
}

TEST_F(SourceTest, AStillImageIsAFilmOfOneImage) {
    const std::string still = folder / "still.png";
    runPipeline("videotestsrc num-buffers=1 pattern=blue ! video/x-raw,width=320,height=240 ! pngenc"
                " ! filesink location=" +
                still);
    for (const std::string source : {"file:", "image:"}) {
        start({source + still});
        const std::string id = subscribe(0, Resolution::QuarterVga, Space::Rgb);
        for (int i = 0; i < 5; ++i) {
            EXPECT_GT(fetch(id).at(160, 120)[2], 250);
        }
    }
}

TEST_F(SourceTest, APasswordIsHiddenEverywhere) {
    const std::string source = "rtsp://user:secret@127.0.0.1:9/camera";
    EXPECT_THAT(openError(source), AllOf(HasSubstr("(rtsp://user:***@127.0.0.1:9/camera) cannot be opened"),
                                         testing::Not(HasSubstr("secret"))));
    EXPECT_EQ(proxy->getCameraList()[1].source, "rtsp://user:***@127.0.0.1:9/camera");
}

TEST_F(SourceTest, APipelineThatIsNotLiveIsPacedByItsTimeStamps) {
    start({"gst:videotestsrc ! video/x-raw,width=160,height=120,framerate=5/1"});
    const std::string id = subscribe(0, 0, Space::Luma);
    std::int64_t last = fetch(id).time_usec;
    for (int i = 0; i < 4; ++i) {
        const std::int64_t time = fetch(id).time_usec;
        EXPECT_GE(time, last + 190'000);
        last = time;
    }
}

TEST_F(SourceTest, ACameraMayChangeTheSizeOfItsPictures) {
    start(
        {"gst:videotestsrc pattern=white num-buffers=40 ! video/x-raw,width=320,height=240,framerate=30/1 ! "
         "c. "
         "videotestsrc pattern=white ! video/x-raw,width=640,height=480,framerate=30/1 ! c. concat name=c"});
    const std::string id = subscribe(0, 0, Space::Luma);
    const auto isWhite = [](const Image& image) { // except for rounding
        const auto [low, high] = std::minmax_element(image.data(), image.data() + image.pixels.size());
        return *low >= 233 && *high <= 235;
    };
    for (const int width : {320, 640}) {
        fetchUntil(id, [&](const Image& image) {
            EXPECT_TRUE(isWhite(image));
            return proxy->getCameraList()[0].width == width;
        });
    }
    EXPECT_TRUE(isWhite(fetch(id)));
}

TEST_F(SourceTest, APasswordMayContainAnAtSign) {
    EXPECT_THAT(openError("rtsp://user:se@cret@127.0.0.1:9/camera@2"),
                AllOf(HasSubstr("(rtsp://user:***@127.0.0.1:9/camera@2) cannot be opened"),
                      testing::Not(HasSubstr("cret"))));
}

TEST_F(SourceTest, TheTimeStampIsTheCaptureTimeHoweverLateTheImageArrives) {
    // Fifteen images are always queued: half a second.
    start({"gst:videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! queue "
           "max-size-time=0 max-size-bytes=0 max-size-buffers=0 min-threshold-buffers=15"});
    const std::string id = subscribe(0, 0, Space::Luma);
    for (int i = 0; i < 5; ++i) {
        const Image image = fetch(id);
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        EXPECT_LT(image.time_usec,
                  std::chrono::duration_cast<std::chrono::microseconds>(now).count() - 400'000);
    }
    EXPECT_GT(proxy->getStatistics()[0].age.median_ms, 400);
}

TEST_F(SourceTest, TestPicturesAndStillImagesHaveThirtyFramesPerSecond) {
    const std::string still = folder / "still.png";
    runPipeline(
        "videotestsrc num-buffers=1 ! video/x-raw,width=160,height=120 ! pngenc ! filesink location=" +
        still);
    start({"test", "image:" + still});
    for (const int camera : {0, 1}) {
        const std::string id = subscribe(camera, 0, Space::Luma);
        std::int64_t last = fetch(id).time_usec;
        fetchUntil(id, [&](const Image& image) { // now and then one is missed
            const std::int64_t interval = image.time_usec - std::exchange(last, image.time_usec);
            return interval > 25'000 && interval < 40'000;
        });
    }
}

} // namespace KR
