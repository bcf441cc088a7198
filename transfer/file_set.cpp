#include "transfer/file_set.h"

#include <sys/stat.h>

#include <numeric>

#include "transfer/names.h"

namespace transfer {

std::int64_t FileSet::totalSize() const {
    return std::accumulate(files.begin(), files.end(), std::int64_t{0},
                           [](std::int64_t total, const SetEntry& entry) { return total + entry.size; });
}

std::string FileSet::shownName() const {
    if (!chosenName.empty()) return chosenName;
    if (files.empty()) return {};
    const std::string& first = files.front().relativePath;
    const std::string firstName = first.substr(first.rfind('/') + 1);
    return firstName + " 等 " + std::to_string(files.size()) + " 個檔案";
}

FileSet singleFile(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) info = {};
    FileSet set;
    set.chosenName = names::fastNameForPath(file);
    set.files.push_back({file, set.chosenName, static_cast<std::int64_t>(info.st_size),
                         static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec});
    return set;
}

}  // namespace transfer
