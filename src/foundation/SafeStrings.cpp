#include "foundation/SafeStrings.h"

namespace ktv {

void TSafeStrings::Push(std::string text)
{
    {
        std::lock_guard lock(FLock);
        FBytes += text.size();
        FList.push_back(std::move(text));
    }
    FCond.notify_one();
}

bool TSafeStrings::PushUnique(std::string text)
{
    {
        std::lock_guard lock(FLock);
        for (const std::string &waiting : FList)
            if (waiting == text)
                return false;
        FBytes += text.size();
        FList.push_back(std::move(text));
    }
    FCond.notify_one();
    return true;
}

TSafeStrings::PushOutcome TSafeStrings::PushUniqueBounded(std::string text, std::size_t cap)
{
    {
        std::lock_guard lock(FLock);
        for (const std::string &waiting : FList)
            if (waiting == text)
                return PushOutcome::Waiting;
        if (FList.size() >= cap)
            return PushOutcome::Full;
        FBytes += text.size();
        FList.push_back(std::move(text));
    }
    FCond.notify_one();
    return PushOutcome::Queued;
}

std::size_t TSafeStrings::PushBounded(std::string text, std::size_t cap, std::size_t capBytes)
{
    if (capBytes > 0 && text.size() > capBytes)
        return 1;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(FLock);
        FBytes += text.size();
        FList.push_back(std::move(text));
        while ((cap > 0 && FList.size() > cap) || (capBytes > 0 && FBytes > capBytes)) {
            FBytes -= FList.front().size();
            FList.pop_front();
            ++dropped;
        }
    }
    FCond.notify_one();
    return dropped;
}

std::string TSafeStrings::Pop()
{
    std::lock_guard lock(FLock);
    if (FList.empty())
        return {};
    std::string s = std::move(FList.front());
    FList.pop_front();
    FBytes -= s.size();
    return s;
}

std::string TSafeStrings::LastAndClear()
{
    std::lock_guard lock(FLock);
    if (FList.empty())
        return {};
    std::string s = std::move(FList.back());
    FList.clear();
    FBytes = 0;
    return s;
}

void TSafeStrings::Insert(std::string text)
{
    {
        std::lock_guard lock(FLock);
        FBytes += text.size();
        FList.push_front(std::move(text));
    }
    FCond.notify_one();
}

void TSafeStrings::Delete(std::size_t index)
{
    std::lock_guard lock(FLock);
    if (index < FList.size()) {
        FBytes -= FList[index].size();
        FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

std::string TSafeStrings::GetItem(std::size_t index) const
{
    std::lock_guard lock(FLock);
    return index < FList.size() ? FList[index] : std::string();
}

std::size_t TSafeStrings::Count() const
{
    std::lock_guard lock(FLock);
    return FList.size();
}

std::size_t TSafeStrings::Bytes() const
{
    std::lock_guard lock(FLock);
    return FBytes;
}

bool TSafeStrings::WaitPop(std::string &out, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(FLock);
    FCond.wait_for(lock, timeout, [this] { return FClosed || !FList.empty(); });
    if (FList.empty())
        return false;
    out = std::move(FList.front());
    FList.pop_front();
    FBytes -= out.size();
    return true;
}

bool TSafeStrings::WaitLastAndClear(std::string &out, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(FLock);
    FCond.wait_for(lock, timeout, [this] { return FClosed || !FList.empty(); });
    if (FList.empty())
        return false;
    out = std::move(FList.back());
    FList.clear();
    FBytes = 0;
    return true;
}

void TSafeStrings::Close()
{
    {
        std::lock_guard lock(FLock);
        FClosed = true;
    }
    FCond.notify_all();
}

bool TSafeStrings::Closed() const
{
    std::lock_guard lock(FLock);
    return FClosed;
}

} // namespace ktv
