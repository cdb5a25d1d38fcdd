#include "http/form.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace tw::http {

namespace {

constexpr std::string_view CRLF = "\r\n";
// Our forms carry one file and a few fields; a body of thousands of tiny parts is an attack.
constexpr std::size_t MAX_PARTS = 256;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The media type of a header value, without parameters, in lower case.
std::string media_type(std::string_view value) {
    return text::lower(trim_ows(value.substr(0, value.find(';'))));
}

// The parameters after the media type or disposition: `; name="value"; other=token`. A quoted
// value may hold ';' and backslash escapes. Names come back in lower case.
std::multimap<std::string, std::string> parameters(std::string_view value) {
    std::multimap<std::string, std::string> out;
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;  // past ';'
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::size_t eq = value.find_first_of("=;", i);
        if (eq == std::string_view::npos || value[eq] == ';') {
            i = eq;  // a bare token without a value
            continue;
        }
        std::string name = text::lower(trim_ows(value.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
        std::string v;
        if (j < value.size() && value[j] == '"') {
            for (++j; j < value.size() && value[j] != '"'; ++j) {
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                v.push_back(value[j]);
            }
            i = value.find(';', j);
        } else {
            std::size_t end = value.find(';', j);
            v = std::string(
                trim_ows(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
            i = end;
        }
        out.emplace(std::move(name), std::move(v));
    }
    return out;
}

std::optional<std::string> param(const std::multimap<std::string, std::string>& params, const std::string& name) {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

// filename*=UTF-8''na%C3%AFve.txt (an extended parameter) as its decoded text.
std::optional<std::string> extended_value(const std::string& raw) {
    auto quote = raw.find("''");
    if (quote == std::string::npos) return std::nullopt;
    if (!iequals(std::string_view(raw).substr(0, quote), "utf-8")) return std::nullopt;
    return text::percent_decode(std::string_view(raw).substr(quote + 2));
}

std::expected<FormPart, std::string> read_part(std::string_view headers, std::string_view content) {
    FormPart part;
    bool has_disposition = false;
    while (!headers.empty()) {
        auto end = headers.find(CRLF);
        std::string_view line = headers.substr(0, end);
        headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected("a part header without a colon");
        std::string_view name = trim_ows(line.substr(0, colon));
        std::string_view value = trim_ows(line.substr(colon + 1));
        if (iequals(name, "Content-Disposition")) {
            if (media_type(value) != "form-data") return std::unexpected("a part that is not form-data");
            auto params = parameters(value);
            auto field = param(params, "name");
            if (!field) return std::unexpected("a part without a name");
            part.name = std::move(*field);
            part.filename = param(params, "filename");
            if (auto extended = param(params, "filename*")) {
                if (auto decoded = extended_value(*extended)) part.filename = std::move(decoded);
            }
            has_disposition = true;
        } else if (iequals(name, "Content-Type")) {
            part.content_type = std::string(value);
        }
    }
    if (!has_disposition) return std::unexpected("a part without Content-Disposition");
    part.content = std::string(content);
    return part;
}

}  // namespace

void parse_query(std::string_view text, std::multimap<std::string, std::string>& out) {
    for (auto pair : text::split(text, '&')) {
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        out.emplace(text::percent_decode(name, true), text::percent_decode(value, true));
    }
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    if (media_type(content_type) != "multipart/form-data") return std::nullopt;
    auto boundary = param(parameters(content_type), "boundary");
    // RFC 2046: 1 to 70 characters.
    if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
    return boundary;
}

// ---- multipart, as it arrives --------------------------------------------------------------------

namespace {

// A part's headers may take this much; a boundary line's transport padding this much.
constexpr std::size_t MAX_PART_HEADERS = 16 * 1024;
constexpr std::size_t MAX_PADDING = 256;

bool is_padding(char c) {
    return c == ' ' || c == '\t';
}

std::string write_failure(int error) {
    if (error == ENOSPC || error == EFBIG || error == EDQUOT) return "the disk is full";
    if (error == EROFS || error == EACCES || error == EPERM) return "the uploads folder cannot be written";
    return std::string("the file could not be written: ") + std::strerror(error);
}

}  // namespace

SpooledFile::SpooledFile(std::filesystem::path path) : path_(std::move(path)) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
}

SpooledFile::~SpooledFile() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) ::unlink(path_.c_str());
}

MultipartReader::MultipartReader(std::string_view boundary, std::filesystem::path spool_dir)
    : delimiter_("--" + std::string(boundary)),
      next_delimiter_(std::string(CRLF) + delimiter_),
      spool_dir_(std::move(spool_dir)) {}

MultipartReader::~MultipartReader() {
    if (fd_ >= 0) ::close(fd_);
}

void MultipartReader::start_part(FormPart part) {
    const bool spool = !spool_dir_.empty() && part.filename && !part.filename->empty();
    parts_.push_back(std::move(part));
    if (!spool) return;
    FormPart& current = parts_.back();
    std::error_code ec;
    std::filesystem::create_directories(spool_dir_, ec);
    std::string name = (spool_dir_ / ".incoming-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        current.spool_error = write_failure(errno);
        return;
    }
    current.spooled = std::make_shared<const SpooledFile>(name);
}

void MultipartReader::append(std::string_view bytes) {
    if (parts_.empty() || bytes.empty()) return;
    FormPart& part = parts_.back();
    part.size += bytes.size();
    if (part.spool_error) return;
    if (!part.spooled) {
        part.content.append(bytes);
        return;
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // What was written goes with the spool; the part keeps only the reason.
            part.spool_error = write_failure(n < 0 ? errno : ENOSPC);
            ::close(fd_);
            fd_ = -1;
            part.spooled.reset();
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void MultipartReader::end_part() {
    if (fd_ < 0) return;
    FormPart& part = parts_.back();
    if (::close(fd_) != 0 && !part.spool_error) {
        part.spool_error = write_failure(errno);
        part.spooled.reset();
    }
    fd_ = -1;
}

// One step over the buffered bytes: true when it moved on, false when it needs more.
std::expected<bool, std::string> MultipartReader::step() {
    switch (state_) {
        case State::Start:
            // The first delimiter opens the body, or ends a preamble on a line of its own.
            if (buffer_.size() < delimiter_.size() && delimiter_.starts_with(buffer_)) return false;
            if (buffer_.starts_with(delimiter_)) {
                buffer_.erase(0, delimiter_.size());
                state_ = State::AfterDelimiter;
            } else {
                state_ = State::Preamble;
            }
            return true;
        case State::Preamble: {
            auto at = buffer_.find(next_delimiter_);
            if (at == std::string::npos) {
                // Keep only what could still be the start of a delimiter.
                if (buffer_.size() >= next_delimiter_.size())
                    buffer_.erase(0, buffer_.size() - (next_delimiter_.size() - 1));
                return false;
            }
            buffer_.erase(0, at + next_delimiter_.size());
            state_ = State::AfterDelimiter;
            return true;
        }
        case State::AfterDelimiter: {
            if (buffer_.size() < 2) return false;
            if (buffer_.starts_with("--")) {  // the closing delimiter; the epilogue is ignored
                state_ = State::Done;
                buffer_.clear();
                return false;
            }
            std::size_t i = 0;
            while (i < buffer_.size() && is_padding(buffer_[i])) ++i;
            if (i > MAX_PADDING) return std::unexpected("a boundary not followed by a line break");
            if (buffer_.size() - i < 2) return false;
            if (buffer_.compare(i, 2, CRLF) != 0) return std::unexpected("a boundary not followed by a line break");
            buffer_.erase(0, i + 2);
            state_ = State::Headers;
            return true;
        }
        case State::Headers: {
            if (buffer_.size() < 2) return false;
            std::string_view headers;
            std::size_t consumed = 2;
            if (!buffer_.starts_with(CRLF)) {  // else a part without headers
                auto blank = buffer_.find("\r\n\r\n");
                if (blank == std::string::npos) {
                    if (buffer_.size() > MAX_PART_HEADERS) return std::unexpected("a part whose headers never end");
                    return false;
                }
                headers = std::string_view(buffer_).substr(0, blank);
                consumed = blank + 4;
            }
            if (parts_.size() == MAX_PARTS) return std::unexpected("too many parts");
            auto part = read_part(headers, {});
            if (!part) return std::unexpected(part.error());
            buffer_.erase(0, consumed);
            start_part(std::move(*part));
            state_ = State::Content;
            return true;
        }
        case State::Content: {
            // The boundary text may show up inside content; only a line of its own (or the
            // closing "--") ends the part.
            for (std::size_t from = 0;;) {
                auto at = buffer_.find(next_delimiter_, from);
                if (at == std::string::npos) {
                    // Everything but a possible start of the delimiter is content.
                    const std::size_t keep = std::min(buffer_.size(), next_delimiter_.size() - 1);
                    append(std::string_view(buffer_).substr(0, buffer_.size() - keep));
                    buffer_.erase(0, buffer_.size() - keep);
                    return false;
                }
                std::size_t after = at + next_delimiter_.size();
                bool ends = false, undecided = false;
                if (buffer_.size() - after < 2) {
                    undecided = true;
                } else if (buffer_.compare(after, 2, "--") == 0) {
                    ends = true;
                } else {
                    std::size_t i = after;
                    while (i < buffer_.size() && i - after <= MAX_PADDING && is_padding(buffer_[i])) ++i;
                    if (buffer_.size() - i < 2 && i - after <= MAX_PADDING)
                        undecided = true;
                    else
                        ends = buffer_.compare(i, 2, CRLF) == 0;
                }
                if (undecided) {  // wait for the bytes that decide it
                    append(std::string_view(buffer_).substr(0, at));
                    buffer_.erase(0, at);
                    return false;
                }
                if (!ends) {
                    from = at + 1;
                    continue;
                }
                append(std::string_view(buffer_).substr(0, at));
                end_part();
                buffer_.erase(0, after);
                state_ = State::AfterDelimiter;
                return true;
            }
        }
        case State::Done:
            buffer_.clear();
            return false;
    }
    return false;
}

std::expected<void, std::string> MultipartReader::feed(std::string_view bytes) {
    if (state_ == State::Done) return {};
    buffer_.append(bytes);
    for (;;) {
        auto moved = step();
        if (!moved) {
            end_part();
            return std::unexpected(moved.error());
        }
        if (!*moved) return {};
    }
}

std::expected<std::vector<FormPart>, std::string> MultipartReader::finish() {
    end_part();
    if (state_ == State::Start || state_ == State::Preamble) return std::unexpected("no opening boundary");
    if (state_ != State::Done) return std::unexpected("no closing boundary");
    return std::move(parts_);
}

std::expected<std::vector<FormPart>, std::string> parse_multipart(std::string_view body, std::string_view boundary) {
    MultipartReader reader(boundary);
    if (auto fed = reader.feed(body); !fed) return std::unexpected(fed.error());
    return reader.finish();
}

void take_parts(Req& req, std::vector<FormPart> parts) {
    for (auto& part : parts) {
        // A file input left empty sends filename="": that is a plain field, as browsers mean it.
        if (part.filename && !part.filename->empty())
            req.files.push_back({std::move(part.name), std::move(*part.filename), std::move(part.content_type),
                                 std::move(part.content), std::move(part.spooled), part.size,
                                 std::move(part.spool_error)});
        else
            req.form.emplace(std::move(part.name), std::move(part.content));
    }
}

std::expected<void, std::string> read_form_body(Req& req) {
    std::string content_type = req.header("Content-Type").value_or("");
    std::string type = media_type(content_type);
    if (type == "application/x-www-form-urlencoded") {
        parse_query(req.body, req.form);
        return {};
    }
    if (type != "multipart/form-data") return {};
    auto boundary = multipart_boundary(content_type);
    if (!boundary) return std::unexpected("a multipart body without a usable boundary");
    auto parts = parse_multipart(req.body, *boundary);
    if (!parts) return std::unexpected(parts.error());
    take_parts(req, std::move(*parts));
    return {};
}

}  // namespace tw::http
