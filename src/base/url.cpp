// The basic URL parser's state machine, followed step by step.
#include "base/url.h"

#include "base/url_internal.h"

namespace base {
namespace {

using namespace url_detail;

// One past the largest Unicode scalar value, so it never equals a decoded code point. run feeds it
// once the input is used up.
constexpr char32_t kEof = 0x110000;

// step dispatches on the current state. A state that hands a code point on to the next state
// decrements pointer_, so the loop's increment delivers the same code point again.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Accepts both "C:" and "C|". is_normalized_windows_drive_letter accepts only the colon form,
// which is how it is stored in the path.
bool is_windows_drive_letter(std::u32string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == U':' || s[1] == U'|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// A drive letter counts only when the end or a path, query or fragment delimiter follows it:
// "C:/x" and "C:" qualify, but "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
    return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || s[2] == U'/' || s[2] == U'\\' || s[2] == U'?' || s[2] == U'#');
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) !=
            ascii_lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Segments arrive already percent-encoded, so "%2e" is matched in either case.
bool is_single_dot_segment(std::string_view s) {
    return s == "." || iequals(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Drops the last path segment. The exception is a file URL's lone normalized drive letter, so ".."
// never removes a single "C:" segment.
void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0])) {
        return;
    }
    if (!url.path.empty()) url.path.pop_back();
}

std::u32string preprocess(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, then every tab and newline.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::u32string input;
    for (char32_t c : decode_utf8(raw)) {
        if (c != U'\t' && c != U'\n' && c != U'\r') input += c;
    }
    return input;
}

// One parse of one input against an optional base. It holds the URL being built and the state
// machine's cursor, buffers and flags, which run starts from their initial values and leaves
// changed.
class Parser {
  public:
    Parser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

    // Steps once per code point, then with kEof at index size. States may move pointer_ back, so
    // kEof can be stepped more than once: the host state at kEof decrements to size-1, the
    // increment returns to size, and path_start then sees kEof. The loop ends after a step that
    // leaves pointer_ at or past size.
    std::optional<Url> run() {
        const auto size = static_cast<std::ptrdiff_t>(input_.size());
        for (pointer_ = 0;; ++pointer_) {
            const char32_t c = pointer_ < size ? input_[pointer_] : kEof;
            if (!step(c)) return std::nullopt;
            if (pointer_ >= size) break;
        }
        return std::move(url_);
    }

  private:
    // The code points after the current one, or empty once the pointer is at or past the last.
    std::u32string_view remaining() const {
        const auto next = static_cast<std::size_t>(pointer_ + 1);
        return next <= input_.size() ? std::u32string_view(input_).substr(next)
                                     : std::u32string_view();
    }
    bool special() const { return url_.is_special(); }
    // "/", and "\" in a special URL, end a path segment or an authority.
    bool is_slash(char32_t c) const { return c == U'/' || (special() && c == U'\\'); }
    bool ends_authority(char32_t c) const {
        return c == kEof || is_slash(c) || c == U'?' || c == U'#';
    }
    bool base_is_file() const { return base_ && base_->scheme == "file"; }
    void copy_base_authority() {
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
    }
    void begin_query() {
        url_.query.emplace();
        state_ = State::query;
    }
    void begin_fragment() {
        url_.fragment.emplace();
        state_ = State::fragment;
    }

    // A false return ends the parse, and run then gives no URL.
    bool step(char32_t c) {
        switch (state_) {
            case State::scheme_start:
                return scheme_start(c);
            case State::scheme:
                return scheme(c);
            case State::no_scheme:
                return no_scheme(c);
            case State::special_relative_or_authority:
                // A second slash means both are consumed and the authority follows. Otherwise the
                // code point is reread as a reference relative to the base.
                if (c == U'/' && remaining().starts_with(U'/')) {
                    state_ = State::special_authority_ignore_slashes;
                    ++pointer_;
                } else {
                    state_ = State::relative;
                    --pointer_;
                }
                return true;
            case State::path_or_authority:
                if (c == U'/') {
                    state_ = State::authority;
                } else {
                    state_ = State::path;
                    --pointer_;
                }
                return true;
            case State::relative:
                return relative(c);
            case State::relative_slash:
                // For special schemes a backslash also counts as a slash, and the authority comes
                // next. With no slash, the base's credentials, host and port are kept and the path
                // state rereads the code point.
                if (special() && (c == U'/' || c == U'\\')) {
                    state_ = State::special_authority_ignore_slashes;
                } else if (c == U'/') {
                    state_ = State::authority;
                } else {
                    copy_base_authority();
                    state_ = State::path;
                    --pointer_;
                }
                return true;
            case State::special_authority_slashes:
                state_ = State::special_authority_ignore_slashes;
                // Skips the second slash of a "//" pair. Either way, the next state passes over
                // any further slashes and backslashes.
                if (c == U'/' && remaining().starts_with(U'/')) {
                    ++pointer_;
                } else {
                    --pointer_;
                }
                return true;
            case State::special_authority_ignore_slashes:
                if (c != U'/' && c != U'\\') {
                    state_ = State::authority;
                    --pointer_;
                }
                return true;
            case State::authority:
                return authority(c);
            case State::host:
                return host(c);
            case State::port:
                return port(c);
            case State::file:
                return file(c);
            case State::file_slash:
                return file_slash(c);
            case State::file_host:
                return file_host(c);
            case State::path_start:
                return path_start(c);
            case State::path:
                return path(c);
            case State::opaque_path:
                return opaque_path(c);
            case State::query:
                if (c == U'#') {
                    begin_fragment();
                } else if (c != kEof) {
                    append_percent_encoded(*url_.query, c,
                                           special() ? EncodeSet::special_query : EncodeSet::query);
                }
                return true;
            case State::fragment:
                if (c != kEof) append_percent_encoded(*url_.fragment, c, EncodeSet::fragment);
                return true;
        }
        return false;
    }

    bool scheme_start(char32_t c) {
        if (is_ascii_alpha(c)) {
            buffer_ += ascii_lower(c);
            state_ = State::scheme;
        } else {
            state_ = State::no_scheme;
            --pointer_;
        }
        return true;
    }

    bool scheme(char32_t c) {
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == U'+' || c == U'-' || c == U'.') {
            buffer_ += ascii_lower(c);
            return true;
        }
        if (c != U':') {
            // No scheme after all: start over from the first code point.
            buffer_.clear();
            state_ = State::no_scheme;
            // -1 so that the loop's increment resumes at index 0.
            pointer_ = -1;
            return true;
        }
        // The buffer holds the scheme already lowered, so "HTTP:" and "http:" take the same
        // branches.
        url_.scheme = to_utf8(buffer_);
        buffer_.clear();
        if (url_.scheme == "file") {
            state_ = State::file;
        } else if (special() && base_ && base_->scheme == url_.scheme) {
            state_ = State::special_relative_or_authority;
        } else if (special()) {
            state_ = State::special_authority_slashes;
        } else if (remaining().starts_with(U'/')) {
            state_ = State::path_or_authority;
            ++pointer_;
        } else {
            // Anything else, as in "mailto:x", is an opaque path with no host.
            url_.has_opaque_path = true;
            state_ = State::opaque_path;
        }
        return true;
    }

    bool no_scheme(char32_t c) {
        // Without a base, a scheme-less input fails. A base with an opaque path accepts only a
        // fragment: "#f" against "mailto:x" gives scheme mailto, opaque path "x" and fragment "f".
        if (!base_ || (base_->has_opaque_path && c != U'#')) return false;
        if (base_->has_opaque_path) {
            url_.scheme = base_->scheme;
            url_.has_opaque_path = true;
            url_.opaque_path = base_->opaque_path;
            url_.query = base_->query;
            begin_fragment();
        } else {
            state_ = base_->scheme == "file" ? State::file : State::relative;
            --pointer_;
        }
        return true;
    }

    bool relative(char32_t c) {
        url_.scheme = base_->scheme;
        if (is_slash(c)) {
            state_ = State::relative_slash;
            return true;
        }
        copy_base_authority();
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == U'?') {
            begin_query();
        } else if (c == U'#') {
            begin_fragment();
        } else if (c != kEof) {
            url_.query.reset();
            shorten_path(url_);
            state_ = State::path;
            --pointer_;
        }
        return true;
    }

    bool authority(char32_t c) {
        if (c == U'@') {
            // A further '@' shows the earlier one belonged to the credentials, so it is put back
            // as "%40" ahead of the text read since.
            if (at_sign_seen_) buffer_.insert(0, U"%40");
            at_sign_seen_ = true;
            for (char32_t code_point : buffer_) {
                // The first ':' splits username from password, and any later colon is encoded into
                // the password.
                if (code_point == U':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                append_percent_encoded(password_token_seen_ ? url_.password : url_.username,
                                       code_point, EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (ends_authority(c)) {
            // An '@' with nothing after it before the end of the authority fails, since the host
            // would be empty.
            if (at_sign_seen_ && buffer_.empty()) return false;
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_ += c;
        }
        return true;
    }

    bool host(char32_t c) {
        // Colons between brackets belong to an IPv6 address, as in "[::1]:8080", and do not start
        // the port.
        if (c == U':' && !inside_brackets_) {
            if (buffer_.empty()) return false;
            // parse_host is told whether the URL is not special, and an empty result fails the
            // parse.
            url_.host = parse_host(buffer_, !special());
            if (!url_.host) return false;
            buffer_.clear();
            state_ = State::port;
        } else if (ends_authority(c)) {
            --pointer_;
            // Special URLs need a non-empty host, while other schemes may have an empty one.
            if (special() && buffer_.empty()) return false;
            url_.host = parse_host(buffer_, !special());
            if (!url_.host) return false;
            buffer_.clear();
            state_ = State::path_start;
        } else {
            if (c == U'[') inside_brackets_ = true;
            if (c == U']') inside_brackets_ = false;
            buffer_ += c;
        }
        return true;
    }

    bool port(char32_t c) {
        if (is_ascii_digit(c)) {
            buffer_ += c;
            return true;
        }
        if (!ends_authority(c)) return false;
        if (!buffer_.empty()) {
            std::uint32_t value = 0;
            for (char32_t digit : buffer_) {
                // Saturating at 65536 keeps long digit runs from overflowing: "99999999" ends at
                // 65536 and fails the check below.
                value = std::min<std::uint32_t>(value * 10 + (digit - U'0'), 65536);
            }
            if (value > 65535) return false;
            url_.port = static_cast<std::uint16_t>(value);
            // A port equal to default_port for the scheme is not stored.
            if (url_.port == default_port(url_.scheme)) url_.port.reset();
            buffer_.clear();
        }
        state_ = State::path_start;
        --pointer_;
        return true;
    }

    bool file(char32_t c) {
        url_.scheme = "file";
        // The host starts empty here, before any base or authority replaces it.
        url_.host = "";
        if (c == U'/' || c == U'\\') {
            state_ = State::file_slash;
        } else if (base_is_file()) {
            url_.host = base_->host;
            url_.path = base_->path;
            url_.query = base_->query;
            if (c == U'?') {
                begin_query();
            } else if (c == U'#') {
                begin_fragment();
            } else if (c != kEof) {
                url_.query.reset();
                // A relative path that starts with a drive letter replaces the whole base path
                // instead of just its last segment.
                if (!starts_with_windows_drive_letter(rest_from_pointer())) {
                    shorten_path(url_);
                } else {
                    url_.path.clear();
                }
                state_ = State::path;
                --pointer_;
            }
        } else {
            state_ = State::path;
            --pointer_;
        }
        return true;
    }

    bool file_slash(char32_t c) {
        if (c == U'/' || c == U'\\') {
            state_ = State::file_host;
            return true;
        }
        if (base_is_file()) {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
                url_.path.push_back(base_->path[0]);
            }
        }
        state_ = State::path;
        --pointer_;
        return true;
    }

    bool file_host(char32_t c) {
        if (!(c == kEof || c == U'/' || c == U'\\' || c == U'?' || c == U'#')) {
            buffer_ += c;
            return true;
        }
        --pointer_;
        // Host text such as "C:" or "C|" is a drive letter. It becomes the pending first path
        // segment, and the path state turns "|" into ":".
        if (is_windows_drive_letter(buffer_)) {
            // The drive letter becomes the path's first segment.
            segment_ = to_utf8(buffer_);
            buffer_.clear();
            state_ = State::path;
        } else if (buffer_.empty()) {
            url_.host = "";
            state_ = State::path_start;
        } else {
            auto parsed = parse_host(buffer_, !special());
            if (!parsed) return false;
            // A host of "localhost" is stored as empty.
            if (*parsed == "localhost") parsed = "";
            url_.host = std::move(parsed);
            buffer_.clear();
            state_ = State::path_start;
        }
        return true;
    }

    bool path_start(char32_t c) {
        if (special()) {
            state_ = State::path;
            // For special URLs, one leading slash or backslash is consumed here, and any other
            // code point is reread in the path state.
            if (c != U'/' && c != U'\\') --pointer_;
        } else if (c == U'?') {
            begin_query();
        } else if (c == U'#') {
            begin_fragment();
        } else if (c != kEof) {
            state_ = State::path;
            // Non-special URLs consume only "/" here. At kEof no path state is entered, and the
            // path stays empty.
            if (c != U'/') --pointer_;
        }
        return true;
    }

    bool path(char32_t c) {
        // Every other code point is percent-encoded into segment_, which is stored once a
        // delimiter or kEof ends it.
        if (!(c == kEof || is_slash(c) || c == U'?' || c == U'#')) {
            append_percent_encoded(segment_, c, EncodeSet::path);
            return true;
        }
        if (is_double_dot_segment(segment_)) {
            shorten_path(url_);
            if (!is_slash(c)) url_.path.emplace_back();
        } else if (is_single_dot_segment(segment_)) {
            if (!is_slash(c)) url_.path.emplace_back();
        } else {
            // A file path's first segment, when it is a drive letter, is normalized so that "C|"
            // becomes "C:".
            if (url_.scheme == "file" && url_.path.empty() &&
                is_windows_drive_letter(decode_utf8(segment_))) {
                segment_[1] = ':';
            }
            url_.path.push_back(segment_);
        }
        segment_.clear();
        if (c == U'?') {
            begin_query();
        } else if (c == U'#') {
            begin_fragment();
        }
        return true;
    }

    bool opaque_path(char32_t c) {
        if (c == U'?') {
            begin_query();
        } else if (c == U'#') {
            begin_fragment();
        } else if (c == U' ') {
            // A space before a query or fragment is encoded so it survives serialisation.
            const auto rest = remaining();
            const bool before_end = rest.starts_with(U'?') || rest.starts_with(U'#');
            // In "x:a ?q" the space becomes "%20", while in "x:a b" it stays a space.
            url_.opaque_path += before_end ? "%20" : " ";
        } else if (c != kEof) {
            append_percent_encoded(url_.opaque_path, c, EncodeSet::c0_control);
        }
        return true;
    }

    std::u32string_view rest_from_pointer() const {
        return std::u32string_view(input_).substr(static_cast<std::size_t>(pointer_));
    }

    std::u32string input_;
    const Url* base_;
    // The URL being built, which run returns once the last step succeeds.
    Url url_;
    State state_ = State::scheme_start;
    // Index of the current code point. It is signed because states set it to -1 or move it back by
    // one before the loop's increment.
    std::ptrdiff_t pointer_ = 0;
    std::u32string buffer_;
    std::string segment_;  // the path state's buffer, already percent-encoded
    // Both flags live across the authority state's steps. at_sign_seen_ makes each later '@'
    // re-encode the earlier one, and password_token_seen_ stays set once a ':' has split off the
    // password.
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

}  // namespace

std::optional<Url> parse_url(std::string_view input, const Url* base) {
    return Parser(preprocess(input), base).run();
}

}  // namespace base
