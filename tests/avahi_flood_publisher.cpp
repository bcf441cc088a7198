// A stranger on the network who announces COUNT services of one type at
// once ("fake 1", "fake 2", ...), in entry groups of at most 30 services,
// the daemon's limit per group; it runs until killed.
//   avahi_flood_publisher TYPE COUNT
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string type = argv[1];
    const int count = std::atoi(argv[2]);
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    int error = 0;
    AvahiClient* client =
        avahi_client_new(avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0), nullptr, nullptr, &error);
    if (client == nullptr) {
        std::fprintf(stderr, "avahi_flood_publisher: %s\n", avahi_strerror(error));
        return 1;
    }
    int added = 0;
    while (added < count) {
        AvahiEntryGroup* group = avahi_entry_group_new(client, nullptr, nullptr);
        if (group == nullptr) break;
        for (int inGroup = 0; inGroup < 30 && added < count; ++inGroup) {
            const std::string name = "fake " + std::to_string(++added);
            avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
                                          name.c_str(), type.c_str(), nullptr, nullptr, 7000,
                                          ("fp=" + std::string(64, 'e')).c_str(), nullptr);
        }
        avahi_entry_group_commit(group);
    }
    std::printf("published %d\n", added);
    std::fflush(stdout);
    avahi_simple_poll_loop(poll);
    return 0;
}
