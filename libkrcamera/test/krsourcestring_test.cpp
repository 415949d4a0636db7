#include "recording/krrecordingaddress.hpp"
#include "source/krsourcestring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>

namespace KR {

namespace {

constexpr std::array kinds{
    KRSourceKind{"test", "test, test:PATTERN", 1, nullptr, "ball"},
    KRSourceKind{"file", "file:PATH", 2, nullptr},
    KRSourceKind{"rtsp", "rtsp://...", 5, nullptr, nullptr, true},
};

KRSourceString parse(const std::string& text) {
    return parseSourceString(text, kinds);
}

std::string parseErrorOf(const std::function<void()>& function) {
    try {
        function();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "no error";
}

} // namespace

TEST(KRSourceString, SplitsAtTheFirstColon) {
    const KRSourceString source = parse("file:/data/12:30.avi");
    EXPECT_EQ(source.kind, &kinds[1]);
    EXPECT_EQ(source.argument, "/data/12:30.avi");
    EXPECT_EQ(source.text, "file:/data/12:30.avi");
}

TEST(KRSourceString, OnlySomeKindsHaveADefaultArgument) {
    EXPECT_EQ(parse("test").argument, "ball");
    EXPECT_EQ(parse("test:snow").argument, "snow");
    for (const std::string text : {"test:", "file", "file:", "rtsp", "rtsp:", "rtsp://", "rtsp:host"}) {
        EXPECT_EQ(parseErrorOf([&] { parse(text); }),
                  "camera source \"" + text +
                      "\" is incomplete; supported are test, test:PATTERN, file:PATH, rtsp://...");
    }
}

TEST(KRSourceString, AnUnknownSchemeIsRefusedWithTheKnownOnes) {
    for (const std::string text : {"", ":", "webcam:0", "TEST", "tes", "tests:x"}) {
        EXPECT_EQ(parseErrorOf([&] { parse(text); }),
                  "camera source \"" + text +
                      "\" is not supported; supported are test, test:PATTERN, file:PATH, rtsp://...");
    }
}

TEST(KRSourceString, HidesThePasswordsOfUrisOnly) {
    EXPECT_EQ(parse("rtsp://user:se@cret@host:554/camera@2").text, "rtsp://user:***@host:554/camera@2");
    EXPECT_EQ(parse("rtsp://user:se@cret@host:554/camera@2").argument,
              "rtsp://user:se@cret@host:554/camera@2");
    EXPECT_EQ(parse("rtsp://user:x@host").text, "rtsp://user:***@host");
    for (const std::string text : {"rtsp://host:554/a@b", "rtsp://user@host:554/", "file://user:x@host/"}) {
        EXPECT_EQ(parse(text).text, text);
        EXPECT_EQ(hidePassword(parse(text), "to :x@host"), "to :x@host");
    }
    EXPECT_EQ(hidePassword(parse("rtsp://u:x@h/"), "rtsp://u:x@h/ and rtsp://u:x@h/b"),
              "rtsp://u:***@h/ and rtsp://u:***@h/b");
}

TEST(KRSourceString, AnErrorHidesThePassword) {
    for (const std::string text :
         {"rtsp:user:secret@host", "rtsp:/user:secret@host", "rtsp:///user:secret@host"}) {
        EXPECT_THAT(parseErrorOf([&] { parse(text); }),
                    testing::AllOf(testing::HasSubstr(":***@host\" is incomplete"),
                                   testing::Not(testing::HasSubstr("secret"))));
    }
}

TEST(KRRecordingAddress, OptionsAreAtTheEnd) {
    const KRRecordingAddress plain = parseRecordingAddress("/data/film.oxv");
    EXPECT_EQ(plain.path, "/data/film.oxv");
    EXPECT_EQ(plain.stream, 0);
    EXPECT_FALSE(plain.pacedByFetch);
    const KRRecordingAddress full = parseRecordingAddress("/data/film.oxv#3?pace=fetch");
    EXPECT_EQ(full.path, "/data/film.oxv");
    EXPECT_EQ(full.stream, 3);
    EXPECT_TRUE(full.pacedByFetch);
    EXPECT_FALSE(parseRecordingAddress("/data/film.oxv?pace=own").pacedByFetch);
}

TEST(KRRecordingAddress, APathMayContainTextThatLooksLikeAnOption) {
    for (const std::string path :
         {"take#1.oxv", "take#", "take#-1", "take#1a", "take#99999999999", "take?pace"}) {
        EXPECT_EQ(parseRecordingAddress(path).path, path);
        EXPECT_EQ(parseRecordingAddress(path).stream, 0);
        EXPECT_EQ(parseRecordingAddress(path + "#2").path, path);
        EXPECT_EQ(parseRecordingAddress(path + "#2").stream, 2);
    }
}

TEST(KRRecordingAddress, NeedsAPathAndAKnownPace) {
    for (const std::string text : {"", "#1", "?pace=own", "#1?pace=fetch"}) {
        EXPECT_EQ(parseErrorOf([&] { parseRecordingAddress(text); }),
                  "recording \"" + text + "\" is incomplete; expected PATH[#STREAM][?pace=own|fetch]");
    }
    EXPECT_EQ(parseErrorOf([] { parseRecordingAddress("film.oxv?pace=slow"); }),
              "recording \"film.oxv?pace=slow\" has an unknown pace; the paces are own, fetch");
}

} // namespace KR
