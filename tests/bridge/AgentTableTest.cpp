// The two programs' window.android tables side by side: what each stores,
// forwards and lacks. The agent's page relies on setScreenWidth storing
// without a zoom command, and on the sequencer commands reaching the host.
#include "bridge/AndroidObject.h"

#include <gtest/gtest.h>

namespace ktv {
namespace {

TEST(AndroidTables, EachProgramStoresAndForwardsItsOwnFunctions)
{
    enum What { Absent, Stores, Forwards, StoresAndForwards, Other };
    struct Row {
        const char *name;
        What terminal;
        What agent;
    };
    const Row rows[] = {
        {"setScreenWidth", StoresAndForwards, Stores},
        {"setSXQType", Absent, Stores},
        {"setLogo", Absent, Stores},
        {"setAppLogoUrl", Absent, Stores},
        {"setCSID", Stores, Stores},
        {"controlShiXuQi", Absent, Forwards},
        {"setShiXuQiList", Absent, Forwards},
        {"exitApp", Forwards, Forwards},
        {"shutdown", Forwards, Absent},
        {"getVer", Other, Absent},
        {"playSound", Forwards, Absent},
    };
    auto what = [](const char *name, AndroidTable table) {
        if (!findAndroidFunction(name, table))
            return Absent;
        const bool stores = isAndroidSetter(name, table);
        const bool forwards = isAndroidForwarded(name, table);
        return stores && forwards ? StoresAndForwards : stores ? Stores : forwards ? Forwards : Other;
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(what(row.name, AndroidTable::Terminal), row.terminal);
        EXPECT_EQ(what(row.name, AndroidTable::Agent), row.agent);
    }
    EXPECT_EQ(androidFunctions(AndroidTable::Agent).size(), 37u);
    EXPECT_EQ(androidFunctions(AndroidTable::Agent).back().name, "setShiXuQiList");
}

TEST(AndroidTables, TheScriptDeclaresOnlyTheChosenTable)
{
    AndroidObjectConfig config;
    config.table = AndroidTable::Agent;
    config.fields = {{"setSXQType", "1"}, {"setPrintSet", "[]"}};
    const std::string script = androidObjectScript(config);
    EXPECT_NE(script.find("android.controlShiXuQi = function (sControlCmd)"), std::string::npos);
    EXPECT_EQ(script.find("android.getVer"), std::string::npos);
    // A kept field of the other program's object is not baked in.
    EXPECT_EQ(androidFieldsJson(config.fields, AndroidTable::Agent), R"({"setSXQType":"1"})");
}

} // namespace
} // namespace ktv
