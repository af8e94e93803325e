// Whole-file replacement and the writable-folder check, on top of each
// platform's write, rename and remove.
#include "platform/error.h"
#include "platform/fs.h"

#include <random>
#include <string>
#include <system_error>

namespace platform {
namespace {

// A name no one else picks: the base, a dot and twelve random characters.
std::filesystem::path unique_sibling(const std::filesystem::path& folder, const std::string& base) {
    static constexpr std::string_view chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
    std::string name = base + ".";
    for (int i = 0; i < 12; ++i) name += chars[pick(generator)];
    return folder / path_from_utf8(name);
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
    const auto parent = file.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

} // namespace

void replace_file(const std::filesystem::path& target, std::string_view bytes) {
    replace_file(target, [&](const Put& put) { put(bytes); });
}

void replace_file(const std::filesystem::path& target, const Pieces& pieces) {
    const auto temporary =
        unique_sibling(folder_of(target), std::string(".").append(path_to_utf8(target.filename())).append(".partial"));
    try {
        write_file(temporary, pieces);
        rename_over(temporary, target);
    } catch (...) {
        // Also when the pieces themselves fail: no partial file stays.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

bool same_report_target(const ReportTarget& then, const ReportTarget& now) {
    if (then.kind != now.kind || then.descriptor != now.descriptor ||
        then.path.lexically_normal() != now.path.lexically_normal())
        return false;
    if (then.exists && now.exists) return then.device == now.device && then.inode == now.inode;
    // A file made or removed meanwhile at that very path is still the one named.
    return then.exists == now.exists || then.kind == ReportTarget::Kind::file;
}

void write_report(const ReportTarget& target, std::string_view bytes) {
    write_report(target, [&](const Put& put) { put(bytes); });
}

void check_writable_folder(const std::filesystem::path& folder) {
    std::error_code error;
    const auto status = std::filesystem::status(folder, error);
    if (status.type() == std::filesystem::file_type::not_found)
        throw Error::custom("the folder " + path_to_utf8(folder) + " does not exist");
    if (!error && status.type() != std::filesystem::file_type::directory)
        throw Error::custom(path_to_utf8(folder) + " is not a folder");
    const auto probe = unique_sibling(folder, ".golden-probe");
    write_file(probe, "");
    std::filesystem::remove(probe, error);
}

} // namespace platform
