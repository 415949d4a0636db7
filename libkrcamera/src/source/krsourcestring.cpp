#include "source/krsourcestring.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace KR {

namespace {

constexpr std::string_view hidden = ":***@";

// ":secret@" of "rtsp://user:secret@host/". The slashes may be missing: an incomplete URI keeps its secrets, too.
std::string findPassword(const std::string& uri) {
    const std::size_t host = uri.find_first_not_of('/', uri.find(':') + 1);
    if (host == std::string::npos) {
        return {};
    }
    const std::size_t end = std::min(uri.find('/', host), uri.size());
    const std::size_t at = uri.rfind('@', end);
    const std::size_t colon = uri.find(':', host);
    if (at == std::string::npos || at < host || colon > at) {
        return {};
    }
    return uri.substr(colon, at + 1 - colon);
}

bool hasHost(const std::string& uri) {
    const std::size_t slashes = uri.find(':') + 1;
    return uri.compare(slashes, 2, "//") == 0 && slashes + 2 < uri.size() && uri[slashes + 2] != '/';
}

[[noreturn]] void fail(const std::string& text, const char* problem, std::span<const KRSourceKind> kinds) {
    std::string usages;
    for (const KRSourceKind& kind : kinds) {
        usages += (usages.empty() ? "" : ", ") + std::string(kind.usage);
    }
    throw std::invalid_argument("camera source \"" + text + "\" " + problem + "; supported are " + usages);
}

} // namespace

KRSourceString parseSourceString(const std::string& text, std::span<const KRSourceKind> kinds) {
    const std::size_t colon = text.find(':');
    const std::string scheme = text.substr(0, colon);
    const auto kind = std::ranges::find_if(
        kinds, [&](const KRSourceKind& candidate) { return scheme == candidate.scheme; });
    if (kind == kinds.end()) {
        fail(text, "is not supported", kinds);
    }
    KRSourceString source{&*kind, text, {}, {}};
    if (kind->isUri) {
        source.argument = text;
        source.password = findPassword(text);
        source.text = hidePassword(source, text);
    } else if (colon != std::string::npos) {
        source.argument = text.substr(colon + 1);
    } else if (kind->defaultArgument != nullptr) {
        source.argument = kind->defaultArgument;
    }
    if (source.argument.empty() || (kind->isUri && !hasHost(text))) {
        fail(source.text, "is incomplete", kinds);
    }
    return source;
}

std::string hidePassword(const KRSourceString& source, std::string text) {
    if (source.password.empty()) {
        return text;
    }
    for (std::size_t at = 0; (at = text.find(source.password, at)) != std::string::npos;
         at += hidden.size()) {
        text.replace(at, source.password.size(), hidden);
    }
    return text;
}

} // namespace KR
