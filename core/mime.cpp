#include "mime.hpp"

#include <gmime/gmime.h>

#include <cstdio>
#include <mutex>

namespace dravenor::mime {
namespace {

template <class T>
struct GObjectRef {
    T* ptr = nullptr;
    explicit GObjectRef(T* p) : ptr(p) {}
    ~GObjectRef() {
        if (ptr) g_object_unref(ptr);
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
};

std::string format_date(GDateTime* dt) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", g_date_time_get_year(dt),
                  g_date_time_get_month(dt), g_date_time_get_day_of_month(dt), g_date_time_get_hour(dt),
                  g_date_time_get_minute(dt), g_date_time_get_second(dt));
    std::string out = buf;
    long long offset_minutes = g_date_time_get_utc_offset(dt) / G_TIME_SPAN_MINUTE;
    if (offset_minutes == 0) return out + "Z";
    char sign = offset_minutes < 0 ? '-' : '+';
    if (offset_minutes < 0) offset_minutes = -offset_minutes;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, offset_minutes / 60, offset_minutes % 60);
    return out + buf;
}

InternetAddressMailbox* first_mailbox(InternetAddressList* list) {
    if (list == nullptr || internet_address_list_length(list) == 0) return nullptr;
    InternetAddress* first = internet_address_list_get_address(list, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(first)) return INTERNET_ADDRESS_MAILBOX(first);
    if (INTERNET_ADDRESS_IS_GROUP(first)) return first_mailbox(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(first)));
    return nullptr;
}

}  // namespace

void init() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::string rfc3339_from_header(std::string_view date_header) {
    init();
    std::string header(date_header);
    GDateTime* dt = g_mime_utils_header_decode_date(header.c_str());
    if (dt == nullptr) return "";
    std::string out = format_date(dt);
    g_date_time_unref(dt);
    return out;
}

Summary summarize(std::string_view raw) {
    init();
    Summary summary;
    GObjectRef<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(raw.data()), raw.size()));
    GObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.ptr));
    GObjectRef<GMimeMessage> message(g_mime_parser_construct_message(parser.ptr, nullptr));
    if (message.ptr == nullptr) return summary;

    if (InternetAddressMailbox* from = first_mailbox(g_mime_message_get_from(message.ptr))) {
        const char* name = internet_address_get_name(INTERNET_ADDRESS(from));
        const char* addr = internet_address_mailbox_get_addr(from);
        if (name != nullptr && *name != '\0') summary.from = name;
        else if (addr != nullptr) summary.from = addr;
    }
    if (const char* subject = g_mime_message_get_subject(message.ptr)) summary.subject = subject;
    if (GDateTime* dt = g_mime_message_get_date(message.ptr)) summary.date = format_date(dt);
    return summary;
}

}  // namespace dravenor::mime
