/*
 * Checks the text of an agent id and words the first problem found as a clause that callers put
 * into their own messages. The empty check comes first because the later look at the front
 * character needs one to exist.
 */
#include "agent_id.h"

namespace quorl {
namespace {

bool allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// A character named so that the message stays readable whatever it is.
std::string describe_char(char c) {
    // Plain char may be signed, and bytes from 0x80 up would then be negative and pass as control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return "a non-ASCII character";
    if (byte < 0x20 || byte == 0x7F) {
        static const char hex[] = "0123456789ABCDEF";
        return std::string("control character 0x") + hex[byte >> 4] + hex[byte & 0xF];
    }
    return std::string("'") + c + "'";
}

} // namespace

std::optional<std::string> agent_id_problem(std::string_view id) {
    if (id.empty()) return "empty";
    if (id.size() > max_agent_id_length) {
        return "longer than " + std::to_string(max_agent_id_length) + " characters";
    }
    if (id.front() == '-') return "starts with '-'";
    for (const char c : id) {
        if (!allowed(c)) {
            return "contains " + describe_char(c) + "; only letters, digits, '_' and '-' are allowed";
        }
    }
    return std::nullopt;
}

} // namespace quorl
