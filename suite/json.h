#pragma once
// A small read-only view of one parsed JSON document, for the selection
// document that the tool prints. Members keep the order in which they stand
// in the text; a key given twice keeps its last value, in the place of its
// first. Documents nested more than 128 levels deep are refused, so nothing
// here recurses without bound.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace suite {

// A text that is not exactly one JSON value; what() says what went wrong and
// where, by line and column.
class JsonError : public std::runtime_error {
    using runtime_error::runtime_error;
};

// Cheap to copy: every value shares the parsed document it came from.
class JsonValue {
public:
    // Exactly one value, white space around it allowed. Throws JsonError.
    static JsonValue parse(std::string_view text);

    // Null when this is not an object or has no such member.
    JsonValue member(std::string_view key) const;
    bool is_string() const;
    // std::nullopt when this is not a string.
    std::optional<std::string> as_string() const;
    // std::nullopt when this is not an array.
    std::optional<std::size_t> array_size() const;
    // An element of an array (index < size); null otherwise.
    JsonValue at(std::size_t index) const;
    // A string with exactly that content.
    bool equals_text(std::string_view text) const;
    // Not in the document: a member or element that is not there (an
    // explicit null is there).
    bool is_missing() const;
    // "Null", "Bool(true)", "Number(2)", "String(\"a\")", "Array [...]",
    // "Object {\"key\": ...}" as failure reports show it.
    std::string diagnostic() const;
    // Where the value was reached from the document: "options[0].label",
    // a key that is not a plain name as ["a b"]; empty for the document itself.
    const std::string& path() const noexcept { return path_; }

private:
    using Node = nlohmann::ordered_json;
    JsonValue(std::shared_ptr<const Node> document, const Node* node, std::string path = {})
        : document_(std::move(document)), node_(node), path_(std::move(path)) {}

    std::shared_ptr<const Node> document_; // keeps node_ alive
    const Node* node_;                     // never null: a shared null stands in
    std::string path_;
};

} // namespace suite
