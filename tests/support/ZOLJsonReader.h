// SPDX-License-Identifier: Apache-2.0
// ZOLJsonReader.h
//
// A small JSON reader for the tests that read back what the library writes:
// it parses a whole document into a tree of JsonValue or reports failure.

#pragma once

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zol_test {

// Parses JSON by recursive descent and holds the result in a tree of values. One cursor into the
// input is shared by the parsing methods; each moves it past what it accepts, and a false return
// ends the whole parse, so the cursor is not restored on failure. The value method picks a branch
// from the first character, and arrays and objects call it again one level deeper. Branches fill a
// freshly constructed node and rely on its defaults, so a node must not be reused for a second
// parse.
struct JsonValue {
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool boolean = false;
    double number = 0;
    std::string text;  // the string, or a number's literal text
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    // Returns null only when the key is absent; a member whose JSON value is null gives a non-null
    // pointer to a node of type Null. Values other than objects have no members, so lookups on
    // them also give null. The pointer refers into this tree and must not outlive it.
    const JsonValue* find(const std::string& key) const {
        auto it = members.find(key);
        return it == members.end() ? nullptr : &it->second;
    }
};

/// Parses `input` as one JSON document (RFC 8259); nullopt when it is not one.
class JsonReader {
  public:
    static std::optional<JsonValue> parse(const std::string& input) {
        JsonReader reader(input);
        JsonValue value;
        if (!reader.value(value, 0)) return std::nullopt;
        reader.space();
        // Only whitespace may follow the value: for "1 2" the cursor stops at 2 of 3, so the
        // document is refused.
        if (reader.at != input.size()) return std::nullopt;
        return value;
    }

  private:
    explicit JsonReader(const std::string& input_) : input(input_) {}

    void space() {
        while (at < input.size() &&
               (input[at] == ' ' || input[at] == '\n' || input[at] == '\r' || input[at] == '\t'))
            ++at;
    }
    // The cursor moves only on a full match, so value can try one word after another. compare
    // stops at the end of the input, which makes a cut-off "tru" a plain mismatch.
    bool literal(const char* word) {
        const std::string w(word);
        if (input.compare(at, w.size(), w) != 0) return false;
        at += w.size();
        return true;
    }
    bool value(JsonValue& out, int depth) {
        // Bounds the recursion, and so the stack use. The outermost value has depth 0, so 65
        // nested empty arrays parse and a 66th is refused.
        if (depth > 64) return false;
        space();
        if (at >= input.size()) return false;
        const char c = input[at];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            out.type = JsonValue::String;
            return string(out.text);
        }
        if (literal("true")) {
            out.type = JsonValue::Bool;
            out.boolean = true;
            return true;
        }
        if (literal("false")) {
            out.type = JsonValue::Bool;
            return true;
        }
        // Type Null is already the default of the node.
        if (literal("null")) return true;
        return number(out);
    }
    bool number(JsonValue& out) {
        const std::size_t start = at;
        if (at < input.size() && input[at] == '-') ++at;
        if (at >= input.size() || !isDigit(input[at])) return false;
        // A leading zero stands alone: "01" yields 0 here, and the leftover 1 then makes the
        // caller fail.
        if (input[at] == '0') {
            ++at;
        } else {
            while (at < input.size() && isDigit(input[at])) ++at;
        }
        if (at < input.size() && input[at] == '.') {
            ++at;
            if (at >= input.size() || !isDigit(input[at])) return false;
            while (at < input.size() && isDigit(input[at])) ++at;
        }
        if (at < input.size() && (input[at] == 'e' || input[at] == 'E')) {
            ++at;
            if (at < input.size() && (input[at] == '+' || input[at] == '-')) ++at;
            if (at >= input.size() || !isDigit(input[at])) return false;
            while (at < input.size() && isDigit(input[at])) ++at;
        }
        out.type = JsonValue::Number;
        out.text = input.substr(start, at - start);
        out.number = std::strtod(out.text.c_str(), nullptr);
        return true;
    }
    // Expects the cursor on the opening quote, which it skips unchecked, and appends to out, which
    // callers pass empty.
    bool string(std::string& out) {
        ++at;  // the opening quote
        while (at < input.size()) {
            const char c = input[at++];
            if (c == '"') return true;
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 text would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= input.size()) return false;
            const char e = input[at++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    // Checked first so that the four digit reads below stay inside the input.
                    if (at + 4 > input.size()) return false;
                    for (std::size_t i = 0; i < 4; ++i)
                        if (!std::isxdigit(static_cast<unsigned char>(input[at + i]))) return false;
                    out += '?';  // the tests compare ASCII text only
                    at += 4;
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }
    bool array(JsonValue& out, int depth) {
        out.type = JsonValue::Array;
        ++at;
        space();
        if (at < input.size() && input[at] == ']') {
            ++at;
            return true;
        }
        for (;;) {
            JsonValue item;
            // A value must follow each comma, so "[1,]" fails: the bracket reaches number, which
            // refuses it.
            if (!value(item, depth + 1)) return false;
            out.items.push_back(std::move(item));
            space();
            if (at >= input.size()) return false;
            if (input[at] == ',') {
                ++at;
                continue;
            }
            if (input[at] != ']') return false;
            ++at;
            return true;
        }
    }
    bool object(JsonValue& out, int depth) {
        out.type = JsonValue::Object;
        ++at;
        space();
        if (at < input.size() && input[at] == '}') {
            ++at;
            return true;
        }
        for (;;) {
            space();
            std::string key;
            // The quote is tested before string runs because string skips one character whatever
            // it is. This also refuses a closing brace after a comma.
            if (at >= input.size() || input[at] != '"' || !string(key)) return false;
            space();
            if (at >= input.size() || input[at] != ':') return false;
            ++at;
            JsonValue member;
            if (!value(member, depth + 1)) return false;
            // For a repeated key the last value wins.
            out.members[key] = std::move(member);
            space();
            if (at >= input.size()) return false;
            if (input[at] == ',') {
                ++at;
                continue;
            }
            if (input[at] != '}') return false;
            ++at;
            return true;
        }
    }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Refers to the argument of parse, which outlives the reader.
    const std::string& input;
    std::size_t at = 0;
};

}  // namespace zol_test
