#pragma once
// A message box for tests: records every call and answers with scripted
// buttons, in order; once the script is used up it answers IDOK for MB_OK and
// the default answer for every other type.

#include "foundation/Msgbox.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ktv::test {

class RecordingMsgbox final : public IMsgbox {
public:
    struct Call {
        std::string info;
        int type = 0;
        std::string caption = kMsgboxCaption;
    };

    explicit RecordingMsgbox(int defaultAnswer = IDOK) : m_defaultAnswer(defaultAnswer) {}

    int Msgbox(const std::string &pstrInfo, int pintType) override
    {
        return MessageBox(pstrInfo, kMsgboxCaption, pintType);
    }

    int MessageBox(const std::string &pstrInfo, const std::string &caption, int pintType) override
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back({pstrInfo, pintType, caption});
        if (!m_script.empty()) {
            const int answer = m_script.front();
            m_script.pop_front();
            return answer;
        }
        return pintType == MB_OK ? IDOK : m_defaultAnswer;
    }

    // Queue the button for the next unanswered call.
    void answerNext(int button)
    {
        std::lock_guard lock(m_lock);
        m_script.push_back(button);
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

    std::vector<std::string> texts() const
    {
        std::lock_guard lock(m_lock);
        std::vector<std::string> out;
        for (const Call &c : m_calls)
            out.push_back(c.info);
        return out;
    }

private:
    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
    std::deque<int> m_script;
    int m_defaultAnswer;
};

} // namespace ktv::test
