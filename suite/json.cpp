#include "suite/json.h"

#include "runner/utf8.h"
#include "suite/debug.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace suite {
namespace {

using Node = nlohmann::ordered_json;

// Deep enough for any document a tool prints, shallow enough that rendering
// (which recurses once per level) and the parser's bookkeeping stay small.
constexpr std::size_t max_depth = 128;

// "line L, column C" of a byte offset, both 1-based, columns counted in bytes.
std::string position_of(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Offset of the bracket that opens the first level beyond max_depth. Only
// called once the parser has accepted everything before that bracket, so
// the simple scan for strings and escapes is exact here.
std::size_t first_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return text.size();
}

// nlohmann's own wording without its "[json.exception.parse_error.N] " tag.
// Its syntax errors already say "at line L, column C"; others (a number too
// large for a double) get the position added. Bytes of the input that it
// quotes may be ill-formed UTF-8, so the description is made well-formed.
std::string describe(const Node::exception& error, std::size_t offset, std::string_view text) {
    std::string what = error.what();
    if (what.rfind("[json.exception.", 0) == 0) {
        const auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    if (what.find(" at line ") == std::string::npos) {
        what = "parse error at " + position_of(text, offset) + ": " + what;
    }
    return runner::utf8_lossy(what);
}

// Builds the document from the parser's events, refusing to open a container
// beyond max_depth. The parser itself does not recurse. A key given twice
// keeps its first place and its last value.
class Builder {
public:
    Node root;
    bool too_deep = false;
    std::optional<std::string> error;

    explicit Builder(std::string_view text) : text_(text) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Node::number_integer_t value) { return put(value); }
    bool number_unsigned(Node::number_unsigned_t value) { return put(value); }
    bool number_float(Node::number_float_t value, const Node::string_t&) { return put(value); }
    bool string(Node::string_t& value) { return put(std::move(value)); }
    bool binary(Node::binary_t& value) { return put(Node::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(Node::value_t::object); }
    bool key(Node::string_t& key) {
        slot_ = &(*open_.back())[key];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::value_t::array); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const Node::exception& ex) {
        error = describe(ex, position, text_);
        return false;
    }

private:
    // Where the next value goes: the root, the end of the open array, or the
    // member slot of the last key. Only the innermost open container grows,
    // so the pointers to the enclosing ones stay valid.
    Node* place(Node value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        Node& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }
    bool put(Node value) {
        place(std::move(value));
        return true;
    }
    bool open(Node::value_t kind) {
        if (open_.size() >= max_depth) {
            too_deep = true;
            return false;
        }
        open_.push_back(place(Node(kind)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    std::string_view text_;
    std::vector<Node*> open_;
    Node* slot_ = nullptr;
};

const Node& shared_null() {
    static const Node null_node;
    return null_node;
}

void render(const Node& node, std::string& out) {
    switch (node.type()) {
    case Node::value_t::null:
    case Node::value_t::discarded:
        out += "Null";
        break;
    case Node::value_t::boolean:
        out += node.get<bool>() ? "Bool(true)" : "Bool(false)";
        break;
    case Node::value_t::number_integer:
        out += "Number(" + std::to_string(node.get<std::int64_t>()) + ")";
        break;
    case Node::value_t::number_unsigned:
        out += "Number(" + std::to_string(node.get<std::uint64_t>()) + ")";
        break;
    case Node::value_t::number_float:
        // Always finite: the parser refuses literals too large for a double.
        out += "Number(" + node.dump() + ")";
        break;
    case Node::value_t::string:
        out += "String(" + debug_text(node.get_ref<const std::string&>()) + ")";
        break;
    case Node::value_t::array: {
        out += "Array [";
        bool first = true;
        for (const auto& element : node) {
            if (!first) out += ", ";
            first = false;
            render(element, out);
        }
        out += "]";
        break;
    }
    case Node::value_t::object: {
        out += "Object {";
        bool first = true;
        for (const auto& [key, value] : node.items()) {
            if (!first) out += ", ";
            first = false;
            out += debug_text(key);
            out += ": ";
            render(value, out);
        }
        out += "}";
        break;
    }
    case Node::value_t::binary:
        // Never produced from JSON text.
        out += "Binary";
        break;
    }
}

} // namespace

JsonValue JsonValue::parse(std::string_view text) {
    Builder builder(text);
    const bool complete = Node::sax_parse(text.begin(), text.end(), &builder);
    if (builder.too_deep) {
        throw JsonError("parse error at " + position_of(text, first_too_deep(text)) +
                        ": nesting deeper than " + std::to_string(max_depth) + " levels");
    }
    if (builder.error) throw JsonError(*builder.error);
    if (!complete) throw JsonError("parse error: the text is not one JSON value");
    // nlohmann takes a NUL byte for the end of the input, so a value followed
    // by a NUL and anything at all would pass; the text must end there.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        throw JsonError("parse error at " + position_of(text, nul) +
                        ": syntax error while parsing value - unexpected NUL byte; expected end of input");
    }
    auto document = std::make_shared<const Node>(std::move(builder.root));
    const Node* root = document.get();
    return JsonValue(std::move(document), root);
}

JsonValue JsonValue::member(std::string_view key) const {
    // A key that reads as a name joins the path with a dot, any other in brackets.
    bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
    for (const char c : key)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
    std::string path = plain ? (path_.empty() ? "" : path_ + ".") + std::string(key)
                             : path_ + "[" + debug_text(key) + "]";
    if (node_->is_object()) {
        const auto found = node_->find(key);
        if (found != node_->end()) return JsonValue(document_, &*found, std::move(path));
    }
    return JsonValue(document_, &shared_null(), std::move(path));
}

bool JsonValue::is_string() const { return node_->is_string(); }

bool JsonValue::is_missing() const { return node_ == &shared_null(); }

std::optional<std::string> JsonValue::as_string() const {
    if (!node_->is_string()) return std::nullopt;
    return node_->get_ref<const std::string&>();
}

std::optional<std::size_t> JsonValue::array_size() const {
    if (!node_->is_array()) return std::nullopt;
    return node_->size();
}

JsonValue JsonValue::at(std::size_t index) const {
    std::string path = path_ + "[" + std::to_string(index) + "]";
    if (node_->is_array() && index < node_->size()) return JsonValue(document_, &(*node_)[index], std::move(path));
    return JsonValue(document_, &shared_null(), std::move(path));
}

bool JsonValue::equals_text(std::string_view text) const {
    return node_->is_string() && node_->get_ref<const std::string&>() == text;
}

std::string JsonValue::diagnostic() const {
    std::string out;
    render(*node_, out);
    return out;
}

} // namespace suite
