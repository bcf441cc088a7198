// Preloaded into the program by a test: every UDP socket fails to be created
// with EMFILE, as when the process has run out of descriptors.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int socket(int domain, int type, int protocol) {
    if (domain == AF_INET && (type & 0xf) == SOCK_DGRAM) {
        errno = EMFILE;
        return -1;
    }
    using SocketFunction = int (*)(int, int, int);
    static const auto real = reinterpret_cast<SocketFunction>(::dlsym(RTLD_NEXT, "socket"));
    return real(domain, type, protocol);
}
