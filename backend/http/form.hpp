#pragma once
// Request bodies and query strings that are not JSON: "a=1&b=two" (queries and url-encoded
// forms) and multipart/form-data (file uploads). The server fills Req::query, Req::form and
// Req::files with these before a handler runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace tw::http {

// "a=1&b=two+words&c" into pairs, each name and value percent-decoded once ('+' is a space);
// a pair without '=' has an empty value, empty pairs are skipped.
void parse_query(std::string_view text, std::multimap<std::string, std::string>& out);

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;  // present when the part's disposition names a file
    std::string content_type;             // empty when the part declares none
    std::string content;                  // empty when the bytes were spooled
    std::shared_ptr<const SpooledFile> spooled;
    std::uint64_t size = 0;
    std::optional<std::string> spool_error;
};

// A multipart/form-data body read as it arrives, in pieces of any size. With a spool folder, the
// bytes of each part that names a file go straight to a new file there (never held whole in
// memory); a file that cannot be written is recorded on its part, the rest of the body is still
// read. Without one, every part is kept in memory.
class MultipartReader {
public:
    MultipartReader(std::string_view boundary, std::filesystem::path spool_dir = {});
    ~MultipartReader();
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // The next bytes of the body; the reason once it is malformed (then feed no more).
    [[nodiscard]] std::expected<void, std::string> feed(std::string_view bytes);
    // After the last bytes: every part, or the reason the body ended too soon.
    [[nodiscard]] std::expected<std::vector<FormPart>, std::string> finish();

private:
    enum class State { Start, Preamble, AfterDelimiter, Headers, Content, Done };
    std::expected<bool, std::string> step();
    void start_part(FormPart part);
    void append(std::string_view bytes);
    void end_part();

    std::string delimiter_;       // "--" boundary
    std::string next_delimiter_;  // CRLF "--" boundary
    std::filesystem::path spool_dir_;
    State state_ = State::Start;
    std::string buffer_;
    std::vector<FormPart> parts_;
    int fd_ = -1;  // the open spool file of the current part
};

// The boundary parameter of a multipart/form-data Content-Type, or nothing when the type is
// another one or names no usable boundary.
[[nodiscard]] std::optional<std::string> multipart_boundary(std::string_view content_type);

// Every part of a multipart body framed by `boundary`, in memory, or the reason the body is
// malformed (no opening or closing delimiter, a part without headers or without a name).
[[nodiscard]] std::expected<std::vector<FormPart>, std::string> parse_multipart(std::string_view body,
                                                                                std::string_view boundary);

// Fills req.form and req.files from the body when its Content-Type is url-encoded or multipart;
// the reason when a multipart body is malformed (the server answers 400).
[[nodiscard]] std::expected<void, std::string> read_form_body(Req& req);
// Fills req.form and req.files from the parts of a multipart body.
void take_parts(Req& req, std::vector<FormPart> parts);

}  // namespace tw::http
