#include "krsource.hpp"

#include "krgstreamer.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace KR {

namespace {

constexpr const char* supportedSources =
    "test, test:PATTERN, file:PATH, image:PATH, v4l2:DEVICE, http://..., https://..., rtsp://..., "
    "oxv:PATH[#STREAM][?pace=own|fetch], gst:PIPELINE";

void checkPattern(const std::string& pattern) {
    const GstHandle<GstElement> element(gst_element_factory_make("videotestsrc", nullptr));
    if (!element) {
        throw std::invalid_argument("test sources need the GStreamer element videotestsrc, which is missing");
    }
    gst_object_ref_sink(element.get());
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(element.get()), "pattern");
    const GEnumClass* patterns = G_PARAM_SPEC_ENUM(property)->enum_class;
    std::string names;
    for (guint i = 0; i < patterns->n_values; ++i) {
        if (pattern == patterns->values[i].value_nick) {
            return;
        }
        names += (i == 0 ? "" : ", ") + std::string(patterns->values[i].value_nick);
    }
    throw std::invalid_argument("there is no test pattern \"" + pattern + "\"; the patterns are " + names);
}

[[noreturn]] void fail(const KRSource& source, const char* what) {
    throw std::invalid_argument("camera source \"" + source.text + "\" " + what + "; supported are " +
                                supportedSources);
}

// ":secret@" of "rtsp://user:secret@host/"; empty if there is no password.
std::string findPassword(const std::string& uri) {
    const std::size_t host = uri.find("://") + 3;
    const std::size_t end = std::min(uri.find('/', host), uri.size());
    const std::size_t at = uri.rfind('@', end);
    const std::size_t colon = uri.find(':', host);
    if (at == std::string::npos || at < host || colon > at) {
        return {};
    }
    return uri.substr(colon, at + 1 - colon);
}

// The options stand at the end, so that a path may have a question mark or a hash in it, too.
void readRecordingOptions(KRSource& source) {
    const std::size_t option = source.argument.rfind("?pace=");
    if (option != std::string::npos) {
        const std::string pace = source.argument.substr(option + 6);
        if (pace != "own" && pace != "fetch") {
            fail(source, "has an unknown pace");
        }
        source.pacedByFetch = pace == "fetch";
        source.argument.resize(option);
    }
    const std::size_t hash = source.argument.rfind('#');
    if (hash != std::string::npos && hash + 1 < source.argument.size()) {
        const char* end = source.argument.data() + source.argument.size();
        int stream = 0;
        const auto [read, error] = std::from_chars(source.argument.data() + hash + 1, end, stream);
        if (error == std::errc() && read == end && stream >= 0) {
            source.stream = stream;
            source.argument.resize(hash);
        }
    }
}

} // namespace

KRSource parseSource(const std::string& text) {
    const std::size_t colon = text.find(':');
    const std::string scheme = text.substr(0, colon);
    KRSource source{KRSource::Kind::Gst, text, colon == std::string::npos ? "" : text.substr(colon + 1)};
    if (scheme == "test") {
        source.kind = KRSource::Kind::Test;
        if (colon == std::string::npos) {
            source.argument = "ball";
        }
        checkPattern(source.argument);
        return source;
    }
    if (scheme == "file") {
        source.kind = KRSource::Kind::File;
    } else if (scheme == "image") {
        source.kind = KRSource::Kind::Image;
    } else if (scheme == "v4l2") {
        source.kind = KRSource::Kind::V4l2;
    } else if (scheme == "oxv") {
        source.kind = KRSource::Kind::Recording;
        readRecordingOptions(source);
    } else if (scheme == "http" || scheme == "https" || scheme == "rtsp") {
        source.kind = KRSource::Kind::Network;
        if (!source.argument.starts_with("//") ||
            source.argument.find_first_not_of('/') == std::string::npos) {
            fail(source, "is incomplete");
        }
        source.argument = text;
        source.text = hidePassword(source, text);
    } else if (scheme != "gst") {
        fail(source, "is not supported");
    }
    if (source.argument.empty()) {
        fail(source, "is incomplete");
    }
    return source;
}

std::string hidePassword(const KRSource& source, std::string text) {
    const std::string password =
        source.kind == KRSource::Kind::Network ? findPassword(source.argument) : std::string();
    constexpr std::string_view hidden = ":***@";
    for (std::size_t at = 0; !password.empty() && (at = text.find(password, at)) != std::string::npos;
         at += hidden.size()) {
        text.replace(at, password.size(), hidden);
    }
    return text;
}

bool isLooped(const KRSource& source) noexcept {
    return source.kind == KRSource::Kind::File ||
           (source.kind == KRSource::Kind::Network && !source.text.starts_with("rtsp:"));
}

bool isSteady(const KRSource& source) noexcept {
    return source.kind == KRSource::Kind::V4l2 || source.kind == KRSource::Kind::Network;
}

bool hasPictureControls(const KRSource& source) noexcept {
    return source.kind == KRSource::Kind::Test || source.kind == KRSource::Kind::File ||
           source.kind == KRSource::Kind::Image || source.kind == KRSource::Kind::Network;
}

} // namespace KR
