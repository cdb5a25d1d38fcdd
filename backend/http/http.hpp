#pragma once
// The HTTP frame's own request and response types. Only shell/server.cpp sees the server
// engine; handlers take a Req and return a Res, so tests can call them without a socket.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"

namespace tw::http {

using Json = nlohmann::ordered_json;

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// A file part the server wrote to disk as it arrived. The file is removed when the last holder
// lets go of it, unless it was moved away first (then a file that took its name is left alone).
class SpooledFile {
public:
    explicit SpooledFile(std::filesystem::path path);
    ~SpooledFile();
    SpooledFile(const SpooledFile&) = delete;
    SpooledFile& operator=(const SpooledFile&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

struct UploadedFile {
    std::string field;
    std::string filename;
    std::string content_type;
    std::string content;  // the bytes, unless they were spooled to disk
    // The bytes on disk (the server spools every file part), with their count; or why they could
    // not be written (a full disk, a read-only folder), in which case nothing of them is left.
    std::shared_ptr<const SpooledFile> spooled;
    std::uint64_t size = 0;
    std::optional<std::string> spool_error;
};

struct Req {
    std::string method;
    std::string path;
    std::string body;
    bool https = false;
    std::multimap<std::string, std::string, CaseInsensitiveLess> headers;
    std::multimap<std::string, std::string> query;
    std::map<std::string, std::string> path_params;  // already type-checked by the frame
    std::vector<UploadedFile> files;                 // multipart parts that carry a file name
    std::multimap<std::string, std::string> form;    // url-encoded or multipart plain fields

    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    [[nodiscard]] std::optional<std::string> query_value(std::string_view name) const;
    [[nodiscard]] std::optional<std::string> form_value(std::string_view name) const;
    [[nodiscard]] std::optional<std::string> cookie(std::string_view name) const;
    // A path parameter declared as {name:int}; the frame has already refused a bad one with 422.
    // A name the route did not declare is a programming fault: it throws std::logic_error.
    [[nodiscard]] std::int64_t path_int(std::string_view name) const;
    [[nodiscard]] const std::string& path_text(std::string_view name) const;
};

// Server-sent events: write() returns false once the client has gone away.
class EventSink {
public:
    virtual ~EventSink() = default;
    [[nodiscard]] virtual bool write(std::string_view chunk) = 0;
    // One event: "event: {name}\ndata: {data}\n\n".
    [[nodiscard]] bool event(std::string_view name, const Json& data);
    // One unnamed event, the chats' wire format: "data: " and the record as one line of JSON, then
    // an empty line.
    [[nodiscard]] bool data(const Json& record);
    [[nodiscard]] virtual bool is_open() const = 0;
    // Requested the moment the client goes away, so a producer blocked on something else (an AI
    // provider that is slow to speak) can give up at once instead of at its next write. A sink
    // that cannot tell gives a token that is never requested.
    [[nodiscard]] virtual std::stop_token hung_up() const { return {}; }
};

struct Res {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is produced on the worker thread as a chunked text/event-stream.
    std::function<void(EventSink&)> stream;

    [[nodiscard]] bool has_header(std::string_view name) const;
};

// Answers.
[[nodiscard]] Res ok(const Json& body);
[[nodiscard]] Res json(int status, const Json& body);
[[nodiscard]] Res text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
[[nodiscard]] Res redirect(std::string location, int status = 303);
// An HTML page under the strict policy every page of the app keeps (no inline or outside code).
[[nodiscard]] Res html(int status, std::string body);
[[nodiscard]] Res event_stream(std::function<void(EventSink&)> producer);

// One entry of a 422 answer's "detail" list, in the shape of FastAPI's validation errors.
struct FieldError {
    std::vector<std::string> loc;  // e.g. {"body", "assignment_id"}
    std::string msg;
    std::string type;
};
[[nodiscard]] Res unprocessable(const std::vector<FieldError>& errors);

// Reads a JSON request body as a model: fields with defaults may be missing, unknown fields
// are ignored, a missing required field or a wrong type becomes one FieldError each.
//
//   auto in = body::parse<MarkIn>(req, [](body::Reader& r) {
//       return MarkIn{r.required_int("assignment_id"), r.required_bool("complete")};
//   });
//   if (!in) return in.error();
namespace body {

class Reader {
public:
    explicit Reader(const Json& object) : object_(object) {}

    std::int64_t required_int(const std::string& name);
    bool required_bool(const std::string& name);
    std::string required_text(const std::string& name);
    double required_number(const std::string& name);

    std::optional<std::int64_t> optional_int(const std::string& name);  // null or missing: absent
    std::optional<std::string> optional_text(const std::string& name);
    std::optional<double> optional_number(const std::string& name);
    std::optional<bool> optional_bool(const std::string& name);
    std::string text_or(const std::string& name, std::string fallback);
    bool bool_or(const std::string& name, bool fallback);
    std::int64_t int_or(const std::string& name, std::int64_t fallback);
    // Any JSON value (lists, objects) for models that carry structured members.
    std::optional<Json> optional_json(const std::string& name);

    [[nodiscard]] const std::vector<FieldError>& errors() const { return errors_; }
    [[nodiscard]] const Json& object() const { return object_; }

private:
    const Json* find(const std::string& name, bool required);
    void wrong_type(const std::string& name, const std::string& msg, const std::string& type);

    const Json& object_;
    std::vector<FieldError> errors_;
};

// Deeper nesting of arrays and objects is refused with 422 before the body is parsed.
inline constexpr int MAX_JSON_DEPTH = 64;

// The body parsed as a JSON object, or the refusal: 415 unless the Content-Type is
// application/json, 422 for text that is not a JSON object or nests too deep.
[[nodiscard]] std::expected<Json, Res> object(const Req& req);

template <typename Model, typename Build>
[[nodiscard]] std::expected<Model, Res> parse(const Req& req, Build&& build) {
    auto obj = object(req);
    if (!obj) return std::unexpected(std::move(obj.error()));
    Reader reader(*obj);
    Model model = build(reader);
    if (!reader.errors().empty()) return std::unexpected(unprocessable(reader.errors()));
    return model;
}

}  // namespace body

// A body model that reads itself: `static Model read(body::Reader&)` is its one declaration.
//
//   struct MarkIn {
//       std::int64_t assignment_id;
//       bool complete;
//       static MarkIn read(body::Reader& r) { return {r.required_int("assignment_id"), r.required_bool("complete")}; }
//   };
//   auto in = http::parse<MarkIn>(req);
//   if (!in) return std::move(in.error());
template <typename Model>
[[nodiscard]] std::expected<Model, Res> parse(const Req& req) {
    return body::parse<Model>(req, [](body::Reader& r) { return Model::read(r); });
}

// The head of every answer built on a Canvas read: {"connected": ..., "source": ...}; the caller
// appends its own keys after these two.
[[nodiscard]] Json sourced(bool connected, DataSource source);

// The optional `source` query parameter: absent, or exactly "fixtures" / "live"; else 422.
[[nodiscard]] std::expected<std::optional<DataSource>, Res> source_param(const Req& req);
// An optional integer query parameter; a value that is not an integer is a 422.
[[nodiscard]] std::expected<std::optional<std::int64_t>, Res> int_param(const Req& req, const std::string& name);
// A required integer query parameter.
[[nodiscard]] std::expected<std::int64_t, Res> required_int_param(const Req& req, const std::string& name);

}  // namespace tw::http
