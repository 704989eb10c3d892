/*
 * Builds the link's settings from a login's device settings and the deployment values; ports, idle
 * wait and both callbacks keep their defaults.
 */
#include "rooms/YinChuangSettings.h"

namespace ktv {

YinChuangSettings YinChuangSettings::fromLogin(const TSysset &sysset, const DeploymentSettings &deployment,
                                               bool showLog)
{
    YinChuangSettings s;
    s.localIp = sysset.deviceIp;
    s.broadcastAddress = deployment.broadcastAddress;
    s.defaultAccessCode = deployment.yinChuangAccessCode;
    s.codeSuffix = deployment.yinChuangCodeSuffix;
    s.controlUrl = sysset.URL;
    // An empty drink-interface address falls back to the cloud API base.
    s.taskUrl = sysset.sYinChuangFoodApiUrl.empty() ? sysset.URL : sysset.sYinChuangFoodApiUrl;
    s.master = sysset.sMasterDevice == "1";
    s.showLog = showLog;
    return s;
}

} // namespace ktv
