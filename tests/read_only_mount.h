// A read-only tmpfs mounted on a folder for a test, unmounted when it goes.
// As root, permission bits stop no write; a read-only mount does.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

class ReadOnlyMount {
public:
    explicit ReadOnlyMount(std::filesystem::path folder) : folder_(std::move(folder)) {
        if (::geteuid() != 0)
            failure_ = "mounting a read-only folder needs root";
        else if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_RDONLY, "size=16k") != 0)
            failure_ = std::string("cannot mount a read-only tmpfs: ") + std::strerror(errno);
    }
    ~ReadOnlyMount() {
        if (failure_.empty()) ::umount(folder_.c_str());
    }
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

    // Why the folder is not read-only, or empty when it is.
    const std::string& failure() const { return failure_; }

private:
    std::filesystem::path folder_;
    std::string failure_;
};
