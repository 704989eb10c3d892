// Page and request addresses as they may be written down: credentials in the
// query (or in a single-page application's route) and a user-info password
// are masked, everything else is kept byte for byte.

#include "foundation/SecretText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ktv;

// Each row pairs an input address with the exact text redactAddress must return, and the row name
// is streamed into the failure message so a mismatch names its case.
TEST(SecretText, AddressesLoseTheirCredentialsAndKeepTheRest)
{
    struct Row {
        const char *name;
        std::string address;
        std::string written;
    };
    // Masking happens by parameter name, not by value: Token, %74oken, access_token,
    // Authorization, PWD and password are all masked, while tokens is kept because only the whole
    // name counts; an empty value becomes *** but a bare name with no equals sign stays as it is.
    const std::vector<Row> rows{
        {"the agent's page", "http://127.0.0.1:8080/shixuqi/v1/dist/index.html?token=eyJ.a-b_c&API=PROD&MQTT_Host=mq",
         "http://127.0.0.1:8080/shixuqi/v1/dist/index.html?token=***&API=PROD&MQTT_Host=mq"},
        {"names in any case and encoding",
         "https://h/p?Token=1&%74oken=2&access_token=3&Authorization=Bearer%20x&PWD=5&password=6&tokens=7",
         "https://h/p?Token=***&%74oken=***&access_token=***&Authorization=***&PWD=***&password=***&tokens=7"},
        {"an empty value is masked too", "http://h/?token=&a=1", "http://h/?token=***&a=1"},
        {"a name without a value stays", "http://h/?token&a=1", "http://h/?token&a=1"},
        {"the terminal's pages keep their query", "http://h/index.html?debug=1", "http://h/index.html?debug=1"},
        {"device query", "http://h/?type=ZKSY&Mac=02:4B:54:56:00:01&IP=10.0.0.9",
         "http://h/?type=ZKSY&Mac=02:4B:54:56:00:01&IP=10.0.0.9"},
        {"no query", "https://cloud.example/PROD/check/server", "https://cloud.example/PROD/check/server"},
        {"user info password", "https://venue:s3cret@h:8443/p?x=1", "https://venue:***@h:8443/p?x=1"},
        {"user info without password", "https://venue@h/p", "https://venue@h/p"},
        {"an at sign in the query is no user info", "http://h/p?mail=a:b@c", "http://h/p?mail=a:b@c"},
        {"a route in the fragment", "http://h/#/home?token=abc&room=8", "http://h/#/home?token=***&room=8"},
        {"query and fragment", "http://h/?pwd=1#/x?token=2", "http://h/?pwd=***#/x?token=***"},
        {"a relative address", "index.html?token=abc", "index.html?token=***"},
        {"empty", "", ""},
    };
    // Because EXPECT_EQ continues after a failure, every row is checked in one run, even after an
    // earlier row has failed.
    for (const Row &row : rows)
        EXPECT_EQ(redactAddress(row.address), row.written) << row.name;
}
