#pragma once
// What the simulated printer's sensors say: paper, cover, the offline
// switch and a fault (cutter jam). Changed at run time through the admin
// interface, read by the connection loop: each field is atomic, any thread.
// Also the real-time status bytes a printer in this state answers to
// DLE EOT 1..4.

#include <atomic>
#include <cstdint>
#include <string>

namespace ktv::printersim {

enum class Paper { Present = 0, NearEnd = 1, Out = 2 };

struct PrinterState {
    std::atomic<int> paper{int(Paper::Present)};
    std::atomic<bool> coverOpen{false};
    std::atomic<bool> offline{false};
    std::atomic<bool> fault{false};

    // The printer cannot print now: it holds or drops what it receives and
    // does not answer process-id requests.
    bool stopped() const { return Paper(paper.load()) == Paper::Out || coverOpen || offline || fault; }

    // The answer to DLE EOT n (n = 1..4), Epson's bit layout: fixed bits 1
    // and 4 set in every answer.
    std::uint8_t statusByte(int n) const
    {
        std::uint8_t b = 0x12;
        const bool out = Paper(paper.load()) == Paper::Out;
        switch (n) {
        case 1: // printer status: bit 3 offline
            if (stopped())
                b |= 0x08;
            break;
        case 2: // offline cause: bit 2 cover, bit 5 paper end stop, bit 6 error
            if (coverOpen)
                b |= 0x04;
            if (out)
                b |= 0x20;
            if (fault)
                b |= 0x40;
            break;
        case 3: // error cause: bit 3 cutter
            if (fault)
                b |= 0x08;
            break;
        case 4: // paper roll sensor: bits 2-3 near end, bits 5-6 end
            if (Paper(paper.load()) != Paper::Present)
                b |= 0x0C;
            if (out)
                b |= 0x60;
            break;
        default: break;
        }
        return b;
    }

    std::string describe() const
    {
        static const char *papers[] = {"present", "near-end", "out"};
        return std::string("{\"paper\":\"") + papers[paper.load() % 3] + "\",\"cover\":\"" +
               (coverOpen ? "open" : "closed") + "\",\"offline\":" + (offline ? "true" : "false") +
               ",\"fault\":" + (fault ? "true" : "false") + "}";
    }
};

} // namespace ktv::printersim
