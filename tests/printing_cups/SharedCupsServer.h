#pragma once
// The one private scheduler of this test program: libcups keeps the first
// server a thread reached, so every suite here prints to the same one.

#include "support/CupsServer.h"

#include <memory>
#include <string>

namespace ktv::test {

struct SharedCupsServer {
    CupsServer *server = nullptr; // null when it cannot run here or did not start
    std::string skipReason;       // why it cannot run on this machine
    std::string startError;       // why it did not start
};

// Started on the first call, stopped when the program ends.
inline const SharedCupsServer &sharedCupsServer()
{
    static std::unique_ptr<CupsServer> instance;
    static const SharedCupsServer shared = [] {
        SharedCupsServer s;
        s.skipReason = CupsServer::unavailableReason();
        if (!s.skipReason.empty())
            return s;
        instance = std::make_unique<CupsServer>();
        if (!instance->start()) {
            s.startError = instance->lastError();
            return s;
        }
        instance->setEnvironment();
        s.server = instance.get();
        return s;
    }();
    return shared;
}

} // namespace ktv::test
