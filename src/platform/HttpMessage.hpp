#pragma once
// HTTP request and response values of the platform's transfer layer.
//
// Header names compare without regard to case; values are kept as sent. Plain values, safe to
// copy between threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    // The first field named `name` (any letter case).
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const { return value(name).has_value(); }
    // Replaces every field named `name` by one with `value`.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }
    void remove(std::string_view name);
    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

    static bool namesEqual(std::string_view a, std::string_view b);

private:
    std::vector<Field> fields_;
};

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    HttpHeaders headers;
    // Idle limit: the transfer fails with timedOut when nothing arrives for this long. There
    // is deliberately no limit on the total time.
    std::chrono::duration<double> timeoutInterval{60.0};
};

struct HttpResponse {
    std::string url;  // of the final answer, after redirects
    int statusCode = 0;
    HttpHeaders headers;
    // Content-Length of the body, -1 when unknown.
    std::int64_t expectedContentLength = -1;
};

}  // namespace platform
