/*
 * Parses JSON through a SAX handler that builds the DOM itself, so it can reject a key repeated
 * within one object before a later value overwrites the earlier one. parse first rejects invalid
 * UTF-8 and a leading byte-order mark, then runs nlohmann's SAX parse in strict mode. A handler
 * refusal, a parse error or a thrown json exception all give no result. The two public overloads
 * choose whether every object is checked or only named keys of the root object. json_unsigned then
 * reads a bounded non-negative integer from the DOM.
 */
#include "base/strict_json.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"

namespace base {

namespace {

using json = nlohmann::json;

// Builds the DOM itself so that it sees every key as it arrives, which a finished DOM no longer
// shows. Numbers keep the kind the text had: integers stay integers, anything with a fraction or
// an exponent (or too large for 64 bits) is a float.
class StrictBuilder : public nlohmann::json_sax<json> {
  public:
    StrictBuilder(bool all_keys, std::initializer_list<std::string_view> fields)
        : all_keys_(all_keys), fields_(fields) {}

    // Holds the finished root once it closes, or the value itself at once when the whole text is a
    // bare scalar.
    json result;

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(v); }
    // JSON text yields no binary values; refusing one stops the parse, as any false return does.
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }

    // When all_keys is false, only keys of the root object (stack depth one) that appear in fields
    // are checked. Example: with fields {"id"}, {"id":1,"id":2} fails, while {"x":1,"x":2} passes
    // and keeps 2.
    bool key(string_t& k) override {
        Frame& frame = stack_.back();
        bool checked = all_keys_ || (stack_.size() == 1 &&
                                     std::find(fields_.begin(), fields_.end(), k) != fields_.end());
        // seen holds only keys whose values are already stored. A new key waits in frame.key until
        // put or close delivers its value.
        if (checked && frame.seen.contains(k)) return false;
        frame.key = k;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    struct Frame {
        json value;
        std::string key;
        std::set<std::string, std::less<>> seen;  // keys met so far
    };

    // Attaches a finished value to the innermost open container, or makes it the result when none
    // is open. Object members are added to seen so a later repeat can be caught, and assignment
    // keeps the last value for keys that are not checked.
    bool put(json v) {
        if (stack_.empty()) {
            result = std::move(v);
            return true;
        }
        Frame& frame = stack_.back();
        if (frame.value.is_array()) {
            frame.value.push_back(std::move(v));
        } else {
            frame.seen.insert(frame.key);
            frame.value[frame.key] = std::move(v);
        }
        return true;
    }

    bool open(json v) {
        stack_.push_back(Frame{std::move(v), {}, {}});
        return true;
    }

    // The finished container goes into its parent under the key the parent recorded before the
    // container opened.
    bool close() {
        json done = std::move(stack_.back().value);
        stack_.pop_back();
        return put(std::move(done));
    }

    bool all_keys_;
    std::initializer_list<std::string_view> fields_;
    std::vector<Frame> stack_;
};

std::optional<json> parse(std::string_view text, bool all_keys,
                          std::initializer_list<std::string_view> fields) {
    if (!valid_utf8(text)) return std::nullopt;
    // The parser would skip a byte-order mark silently; it is not JSON white space.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    StrictBuilder builder(all_keys, fields);
    bool ok = false;
    try {
        // The final true makes the parse strict, so anything but white space after the one value
        // is an error.
        ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    } catch (const json::exception&) {
        ok = false;
    }
    if (!ok) return std::nullopt;
    return std::move(builder.result);
}

}  // namespace

std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
    return parse(text, true, {});
}

std::optional<nlohmann::json> parse_strict_json(std::string_view text,
                                                std::initializer_list<std::string_view> fields) {
    return parse(text, false, fields);
}

// Only integers the parser read as unsigned are range-tested. Floats such as 1.0 or 1e2, and
// negative integers other than zero, give nothing. Example: "7" with max 5 gives nothing, and "5"
// gives 5.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value, std::uint64_t max) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= max) return v;
        return std::nullopt;
    }
    // "-0" arrives as a signed integer zero.
    if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
    return std::nullopt;
}

}  // namespace base
