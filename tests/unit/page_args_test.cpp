/*
 * Checks shell::required_text and shell::optional_text, which read one string argument of a page
 * command from its JSON arguments. error_of folds either result into one text: "ok: " plus the
 * value, "absent" for an optional value that is missing or null, or the error message. This lets
 * one table cover both readers. Each expected message names the key and the command, then what was
 * wrong: a missing key, the JSON type found (with its value for scalars) or a bytes payload.
 */
#include "shell/page_args.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// required picks the reader; for optional_text the outer expected carries the error, and an inner
// empty optional means the value is absent.
std::string error_of(const json& args, const char* key, bool required) {
    if (required) {
        auto text = shell::required_text(args, "notify", key);
        return text ? "ok: " + *text : text.error();
    }
    auto text = shell::optional_text(args, "notify", key);
    if (!text) return text.error();
    return *text ? "ok: " + **text : "absent";
}

TEST(PageArgs, ReadsTextsAndNamesWhatWasWrong) {
    const std::string prefix = "invalid args `title` for command `notify`: ";
    struct Case {
        const char* name;
        json args;
        bool required;
        std::string expected;
    };
    // A non-object argument value reads as a missing key, and null is absent only for the optional
    // reader. Floats keep their fraction in the message, so 2.0 is shown as `2.0`, not `2`. Texts
    // are kept untrimmed, and keys are matched by case.
    const Case cases[] = {
        {"text", {{"title", "Hi"}}, true, "ok: Hi"},
        {"empty text", {{"title", ""}}, true, "ok: "},
        {"missing", json::object(), true, prefix + "command notify missing required key title"},
        {"arguments not an object", json::array(), true,
         prefix + "command notify missing required key title"},
        {"null required",
         {{"title", nullptr}},
         true,
         prefix + "invalid type: null, expected a string"},
        {"integer", {{"title", 5}}, true, prefix + "invalid type: integer `5`, expected a string"},
        {"negative",
         {{"title", -5}},
         false,
         prefix + "invalid type: integer `-5`, expected a string"},
        {"float",
         {{"title", 1.5}},
         true,
         prefix + "invalid type: floating point `1.5`, expected a string"},
        {"whole float",
         {{"title", 2.0}},
         true,
         prefix + "invalid type: floating point `2.0`, expected a string"},
        {"boolean",
         {{"title", true}},
         false,
         prefix + "invalid type: boolean `true`, expected a string"},
        {"array",
         {{"title", json::array({1})}},
         true,
         prefix + "invalid type: sequence, expected a string"},
        {"object",
         {{"title", json::object()}},
         false,
         prefix + "invalid type: map, expected a string"},
        {"optional missing", json::object(), false, "absent"},
        {"optional null", {{"title", nullptr}}, false, "absent"},
        {"optional text", {{"title", " x "}}, false, "ok:  x "},
        {"key is case-sensitive", {{"Title", "x"}}, false, "absent"},
        {"bytes payload", json::binary({1, 2}), false,
         prefix + "command notify expected a value for key title but the IPC call used a bytes "
                  "payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.args, "title", c.required), c.expected);
    }
}

}  // namespace
