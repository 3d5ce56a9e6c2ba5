// tests/app/silentsecrets.cpp — a Secret Service that never answers: it owns
// org.freedesktop.secrets on the session bus of DBUS_SESSION_BUS_ADDRESS and drops every call
// made to it, as a hung keyring daemon would.
//
//   silentsecrets READY-FILE
//
// Writes READY-FILE once the name is its own; makes READY-FILE.called (when it is not there) as
// a call comes, so its time is the first call's since the file was last removed; ends on
// SIGTERM, or with 2 when the bus cannot be reached or the name is another's.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gio/gio.h>
#include <string>
#include <unistd.h>

namespace {

GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                        gpointer called) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        int fd = ::open(static_cast<const std::string*>(called)->c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
        }
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

void onAcquired(GDBusConnection*, const gchar*, gpointer ready) {
    std::FILE* file = std::fopen(static_cast<const char*>(ready), "w");
    if (file != nullptr) {
        std::fputs("owned\n", file);
        std::fclose(file);
    }
}

void onLost(GDBusConnection*, const gchar*, gpointer) {
    std::fputs("silentsecrets: org.freedesktop.secrets is not ours\n", stderr);
    std::_Exit(2);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: silentsecrets READY-FILE\n", stderr);
        return 2;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "silentsecrets: %s\n", error->message);
        return 2;
    }
    static const std::string called = std::string(argv[1]) + ".called";
    g_dbus_connection_add_filter(bus, dropCalls, const_cast<std::string*>(&called), nullptr);
    g_bus_own_name_on_connection(bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 onAcquired, onLost, argv[1], nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
