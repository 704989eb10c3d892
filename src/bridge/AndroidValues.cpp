/*
 * Copies the settings' deviceMac, clientVer and sMasterDevice into AndroidValues and appends every
 * printer name Qt reports; netWorkState keeps its default.
 */
#include "bridge/AndroidValues.h"

#include <QPrinterInfo>
#include <QStringList>

namespace ktv {

AndroidValues androidValuesOf(const TSysset &sysset)
{
    AndroidValues values;
    values.mac = sysset.deviceMac;
    values.ver = sysset.clientVer;
    values.isMaster = sysset.sMasterDevice;
    for (const QString &name : QPrinterInfo::availablePrinterNames())
        values.printers.push_back(name.toStdString());
    return values;
}

} // namespace ktv
