#include "user_values.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

bool ParseNumber(const char* text, long long low, long long& number, long long high) {
    char* end;
    errno = 0;
    number = std::strtoll(text, &end, 10);
    return *text != 0 && *end == 0 && errno == 0 && number >= low && number <= high;
}

bool ParseAddress(const std::string& text, std::string& host, std::string& port) {
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
    }
    port = text.substr(colon + 1);
    return true;
}

bool ValidPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return std::atoi(port.c_str()) <= 65535;
}

bool ParseSince(const std::string& text, int64_t now, int64_t& seconds) {
    // Every form begins with a digit: no blank, no sign.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    long long number;
    if (ParseNumber(text.c_str(), 0, number)) {
        seconds = number;
        return true;
    }
    if (text.size() >= 2) {
        std::string digits = text.substr(0, text.size() - 1);
        long long unit = 0;
        switch (text.back()) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            case 'd': unit = 86400; break;
        }
        if (unit > 0 && ParseNumber(digits.c_str(), 0, number) && number < INT64_MAX / unit) {
            seconds = now - number * unit;
            return true;
        }
    }
    std::tm parts{};
    int used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &used) == 6 &&
        used == static_cast<int>(text.size())) {
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        std::tm given = parts;
        seconds = timegm(&parts);
        // timegm carries what is out of range (the 30th of February, 24:30)
        // into the next field; such a date is a mistake, not a time.
        return given.tm_year == parts.tm_year && given.tm_mon == parts.tm_mon && given.tm_mday == parts.tm_mday &&
               given.tm_hour == parts.tm_hour && given.tm_min == parts.tm_min && given.tm_sec == parts.tm_sec;
    }
    return false;
}

bool ValidTileUrl(const std::string& url) {
    size_t host;
    if (url.rfind("https://", 0) == 0) {
        host = 8;
    } else if (url.rfind("http://", 0) == 0) {
        host = 7;
    } else {
        return false;
    }
    size_t path = url.find('/', host);
    if (path == std::string::npos || path == host) return false;
    for (size_t i = host; i < path; ++i) {
        char c = url[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':')) {
            return false;
        }
    }
    for (size_t i = path; i < url.size(); ++i) {
        char c = url[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("/._~-{}?=%+,").find(c) != std::string_view::npos)) {
            return false;
        }
    }
    return url.find("{z}") != std::string::npos && url.find("{x}") != std::string::npos &&
           url.find("{y}") != std::string::npos;
}
