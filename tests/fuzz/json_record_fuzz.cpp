// The strict record reader, on the records the program keeps in files: the store's plaintext
// (accounts with their servers, credentials and keys, calendars, contacts), the store file's
// outer record and the local mail index. Any text is read or refused without a crash; a record
// that was read, written again and read back is the same record, and its text is stable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts.hpp"
#include "fuzz_support.hpp"
#include "json_record.hpp"
#include "localstore.hpp"

namespace {

using namespace dravenor;

// Refusals carry the position of the fault.
bool has_position(const std::string& error) {
    std::size_t at = error.rfind(" at line ");
    return at != std::string::npos && error.find(" column ", at) != std::string::npos;
}

template <class R>
void check_round_trip(std::string_view input) {
    auto record = json::from_text<R>(input);
    if (!record) {
        FUZZ_CHECK(has_position(record.error()));
        return;
    }
    std::string written = json::to_text(*record);
    FUZZ_CHECK(fuzz::is_utf8(written));
    auto again = json::from_text<R>(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(json::to_text(*again) == written);
    // The generic path (the router's request bodies) reads the written text alike.
    auto from_value = json::from_value<R>(nlohmann::json::parse(written));
    FUZZ_CHECK(from_value.ok());
    FUZZ_CHECK(json::to_text(*from_value) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    auto node = json::parse(input);
    if (node) {
        // Whatever parses has a generic form that dumps without throwing.
        std::string dumped = json::dump(json::to_generic(*node));
        FUZZ_CHECK(json::parse(dumped).ok());
    } else {
        FUZZ_CHECK(has_position(node.error()));
    }

    check_round_trip<accounts::Payload>(input);
    check_round_trip<accounts::StoreFile>(input);
    check_round_trip<localstore::Index>(input);
    return 0;
}
