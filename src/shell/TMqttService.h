#pragma once
// TMqttService: the terminal's side of the push channel. It gives the push
// client its identity and broker once per run (bindMqttService), subscribes
// topics on request (the subscribe message, subScript), prepares the topics
// a login's workers serve and subscribes them 1500 ms later, and receives
// every message: a message on a topic containing "/device/" closes the open
// registration window with OK; the others go to the message handler the
// dispatcher installs. It also watches the link: a lost link is written to
// the debug store and remembered (bMqttOffline), and the first online event
// after it is written too and runs the reconnect handler (the dispatcher's
// token renewal, ping and room-list refresh). The first connection of a run
// is not a reconnection.
//
// Threads: the object lives on the main thread with the push client; every
// member is main-thread only except subscribeTopic, which any thread may
// call. Nothing here blocks.

#include "shell/login/LoginHost.h"
#include "shell/TerminalContext.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <string>

class QDialog;
class QTimer;

namespace ktv {

// The topics one login subscribes, prepared by the worker start.
struct TopicPlan {
    bool printWorkers = false; // at least one print worker
    bool master = false;       // sMasterDevice "1"
    std::string deviceType;
    std::string venueId;
};

// What differs between the programs that use the service. The defaults are
// the terminal's.
struct MqttServiceFlavour {
    // Start of the client id; venue, MAC and a new GUID follow.
    std::string clientIdPrefix = "QVEXE_";
    // Write the "3" records of a link that went down and came back.
    bool recordLinkChanges = true;
    // The "3" record of the watchdog's restart of a link that is not online.
    std::string restartRecord = "主动检测到mqtt掉线了并做激活操作";
};

class TMqttService : public QObject {
    Q_OBJECT
public:
    TMqttService(TerminalContext &context, LoginHost &host, QObject *parent = nullptr);
    ~TMqttService() override;

    // The start of every login's second half. The first call of a run sets
    // the client id ("QVEXE_" + venue + "_" + MAC + "_" + new GUID), clean
    // session off, the deployment's broker port, the host (mqttHost, or the
    // deployment's when empty), keep-alive 10 s, 8 retries, retry time 60,
    // automatic re-subscription, starts the session and the link watchdog
    // (every 15 s: a link that is not online is restarted, with a "3"
    // record); later calls do nothing (the client already has its host).
    void bindMqttService(const std::string &mqttHost);
    // Before the first bindMqttService.
    void setFlavour(MqttServiceFlavour flavour) { m_flavour = std::move(flavour); }
    // Program exit: stop the watchdog and the session. Idempotent.
    void stopMqttService();

    // Subscribe a topic at QoS 1 through the subscribe message: posted to
    // the main thread, so it returns at once from any thread (a worker never
    // waits for the main thread). An empty topic does nothing.
    void subscribeTopic(const std::string &topic);

    // The topics of a login: print, summary and transfer when print workers
    // exist; settlement and song control on the master device; room for
    // device types "1", "4", "2"; message for "1", "4", "2", "9". Each group
    // is subscribed once, 1500 ms later. Topics not prepared stay empty and
    // match nothing.
    void prepareTopics(const TopicPlan &plan);

    // The registration window open now (null: none). A message on a topic
    // containing "/device/" closes it with OK when it is visible and active.
    void setRegistrationWindow(QDialog *window);
    // Every message not taken by the rules above (the dispatcher). Main
    // thread; may be empty (messages are then dropped).
    void setMessageHandler(std::function<void(const std::string &topic, const std::string &payload)> handler);

    // Run on the first online event after an offline one, after its record
    // (main thread). May be empty.
    void setReconnectHandler(std::function<void()> handler);

    // OnMsg of the push client.
    void MQTTClientMsg(const std::string &topic, const std::string &payload);
    // OnOffline: the "3" record "mqtt掉线了"; bMqttOffline is set. The
    // first offline event of an outage also writes a daily-log line.
    void MQTTClientOffline();
    // OnOnline: only when bMqttOffline is set: a daily-log line, the "3"
    // record "mqtt在线了", bMqttOffline cleared, then the reconnect handler.
    void MQTTClientOnline();
    // An offline event was seen since the last online event.
    bool mqttOffline() const { return bMqttOffline; }

    // Broker host of the redirect reply (empty: the deployment's).
    std::string MQTT_Host;
    std::string printTopic, summaryTopic, settleTopic, msgTopic, dianGeTopic, transferTopic;
    std::string roomTopic, loginTopic;

public slots:
    // The subscribe message (0x721): subscribe at QoS 1.
    void subScript(const QString &topic);

signals:
    // The first offline event of an outage, and the online event that ends
    // it (the same moments as the daily-log lines).
    void pushLinkLost();
    void pushLinkBack();

private:
    void armOnce(QTimer *&timer, std::function<void()> work);
    void TimerMqttKeepAliveTimer();
    void linkRecord(const char *exception);

    TerminalContext &m_context;
    // The push client is a sibling QObject of this service: whichever goes
    // first, the other must not touch it.
    QPointer<TMQTTClient> m_client;
    LoginHost &m_host;
    QPointer<QDialog> m_registration;
    std::function<void(const std::string &, const std::string &)> m_handler;
    std::function<void()> m_reconnectHandler;
    MqttServiceFlavour m_flavour;
    bool bMqttOffline = false;
    QTimer *TimerSubscriptPrint = nullptr;
    QTimer *TimerSubscriptSettle = nullptr;
    QTimer *TimerSubscriptMsg = nullptr;
    QTimer *TimerSubscriptRoom = nullptr;
    QTimer *TimerMqttKeepAlive = nullptr;
};

} // namespace ktv
