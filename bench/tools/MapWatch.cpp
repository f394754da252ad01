// karvex-bench-mapwatch: reports every top-level window that is mapped or unmapped on the display
// of $DISPLAY, stamped the moment the event is read from the X server, on CLOCK_MONOTONIC (the
// clock of the simulator's stamp lines and of Python's time.monotonic()):
//   ready                      once the root window's events are selected
//   map 0xWINDOW NS
//   unmap 0xWINDOW NS
// NS is the moment in nanoseconds. Ends when the display closes or standard output does.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <xcb/xcb.h>

namespace {

std::int64_t MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

struct TFree
{
    void operator()(void* APointer) const { std::free(APointer); }
};

} // namespace

int main()
{
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "karvex-bench-mapwatch: cannot open the display\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    const std::unique_ptr<xcb_generic_error_t, TFree> error(xcb_request_check(
        connection, xcb_change_window_attributes_checked(connection, screens.data->root,
                                                         XCB_CW_EVENT_MASK, &mask)));
    if (error) {
        std::fprintf(stderr, "karvex-bench-mapwatch: cannot watch the root window\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) {
        const std::unique_ptr<xcb_generic_event_t, TFree> event(xcb_wait_for_event(connection));
        const std::int64_t at = MonotonicNanoseconds();
        if (!event)
            break;
        const auto kind = static_cast<std::uint8_t>(event->response_type & 0x7f);
        int written = 0;
        if (kind == XCB_MAP_NOTIFY) {
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
            written = std::printf("map 0x%x %lld\n", map->window, static_cast<long long>(at));
        } else if (kind == XCB_UNMAP_NOTIFY) {
            const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(event.get());
            written = std::printf("unmap 0x%x %lld\n", unmap->window, static_cast<long long>(at));
        }
        if (written < 0 || std::fflush(stdout) != 0)
            break;
    }
    xcb_disconnect(connection);
    return 0;
}
