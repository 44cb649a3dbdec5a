/*
 * Checks that quelt_url_from keeps an override only when it is a lowercase https URL with a host,
 * an optional port from 1 to 65535 and exactly the path /api/identity, and otherwise returns
 * default_quelt_url. A second test shows quelt_base_url following DRAVENOR_QUELT_URL the same way,
 * setting and clearing that process-wide variable itself.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include "settings.hpp"

using app_lib::default_quelt_url;
using app_lib::quelt_url_from;

TEST(Settings, OverrideMustBeAnHttpsIdentityUrl) {
    struct Case {
        const char* value;
        // Whether the value should come back unchanged rather than replaced by the default.
        bool taken;
    };
    const Case cases[] = {
        {"https://id.example.org/api/identity", true},
        {"https://id.example.org:8443/api/identity", true},
        {"https://127.0.0.1:40123/api/identity", true},
        {"https://[::1]:40123/api/identity", true},
        {"http://id.example.org/api/identity", false},
        {"HTTPS://id.example.org/api/identity", false},
        {"https:///api/identity", false},
        {"https://id.example.org", false},
        {"https://id.example.org/", false},
        {"https://id.example.org/api/identity/", false},
        {"https://id.example.org/api/identity?x=1", false},
        {"https://id.example.org/api/identity#top", false},
        {"https://id.example.org/other/api/identity", false},
        {"https://user:pw@id.example.org/api/identity", false},
        {"https://id.example.org:0/api/identity", false},
        {"https://id.example.org:70000/api/identity", false},
        {"https://id.example.org:/api/identity", false},
        {"https://id example.org/api/identity", false},
        {"https://id.example%2eorg/api/identity", false},
        {" https://id.example.org/api/identity", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // A failure then names the case that caused it.
        SCOPED_TRACE(c.value);
        // An accepted value is returned exactly as written, with no normalising; a refused one,
        // such as port 70000, gives the default.
        EXPECT_EQ(quelt_url_from(c.value), c.taken ? c.value : default_quelt_url);
    }
    // Pins the default's text, so a changed default fails here.
    EXPECT_EQ(quelt_url_from(std::nullopt), "https://identity.dravenor.invalid/api/identity");
}

TEST(Settings, BaseUrlReadsTheEnvironment) {
    ::unsetenv("DRAVENOR_QUELT_URL");
    // Unset means the default.
    EXPECT_EQ(app_lib::quelt_base_url(), default_quelt_url);
    ::setenv("DRAVENOR_QUELT_URL", "https://127.0.0.1:9/api/identity", 1);
    EXPECT_EQ(app_lib::quelt_base_url(), "https://127.0.0.1:9/api/identity");
    ::setenv("DRAVENOR_QUELT_URL", "ftp://127.0.0.1/api/identity", 1);
    // A scheme other than https is refused even with the right path.
    EXPECT_EQ(app_lib::quelt_base_url(), default_quelt_url);
    ::unsetenv("DRAVENOR_QUELT_URL");
}
