/*
 * Holds one static table of bill types and four linear lookups over it: by code, by fetch path, by
 * confirmation path and by list path. The table is built on the first call and lives for the whole
 * program, so the row pointers the lookups return stay valid. The fetch lookup returns every
 * matching row, because a fetch path can serve several types. The confirm and list lookups return
 * the first row whose non-empty path matches.
 */
#include "BillTypes.h"

#include <algorithm>

namespace ktv::cloud {

// A function-local static is initialised once, and that initialisation is thread-safe since C++11.
// Every lookup walks these rows in the order written, so a path shared by two rows always yields
// the upper row first.
const std::vector<BillType> &billTypes()
{
    // "11" and "22" share the settlement detail; the terminal picks "bill2"
    // when it holds a custom bill format, so both paths answer both types.
    static const std::vector<BillType> table = {
        {"01", {"/print/item"}, "/print/confirm", "/print/need/list", "GroupID", "print", "", ""},
        {"02", {"/print/summary/item"}, "/print/summary/confirm", "/print/summary/need", "GroupID", "summary", "", ""},
        {"03", {"/front/transfer/bill"}, "/front/transfer/print/confirm", "/front/transfer/print/list", "TRL_ID", "transfer", "", ""},
        {"04", {"/ticket/meal/print/item"}, "/ticket/meal/print/confirm", "/ticket/meal/print/need", "YGJC_ID", "msg", "", "6"},
        {"11", {"/front/summary/bill", "/front/summary/bill2"}, "/front/settle/print/confirm", "/front/settle/print/list", "MT_ID", "settle", "0", ""},
        {"12", {"/front/vip/recharge/print"}, "/front/vip/print/confirm", "/front/vip/print/list", "VCM_ID", "settle", "2", ""},
        {"13", {"/ticket/print/item"}, "/ticket/print/confirm", "/ticket/print/need", "M_ID", "settle", "3", ""},
        {"14", {"/ticket/makeup/print/item"}, "/ticket/makeup/print/confirm", "/ticket/makeup/print/need", "MRXY_ID", "msg", "", "7"},
        {"15", {"/front/credit/print"}, "", "", "MT_ID", "", "", ""},
        {"16", {"/front/bill"}, "", "", "MT_ID", "msg", "", "14"},
        {"17", {"/front/transfer/timeBill"}, "", "", "MT_ID", "", "", ""},
        {"18", {"/wine/query/store/info"}, "/wine/take/confirmPrint", "/wine/take/needPrint", "No", "msg", "", "19"},
        {"19", {"/management/song/print/item"}, "/management/song/print/confirm", "/management/song/print/list", "GSDG_ID", "settle", "4", ""},
        {"20", {"/front/room/changeTimeBill"}, "", "", "MT_ID", "", "", ""},
        {"21", {"/reward/amount/print"}, "", "", "DSD_ID", "settle", "5", ""},
        {"22", {"/front/summary/bill", "/front/summary/bill2"}, "", "", "MT_ID", "", "", ""},
        {"23", {"/front/bill"}, "", "", "MT_ID", "msg", "", "22"},
    };
    return table;
}

// Exact match on the code. An unknown code such as "05" gives nullptr, which createJob reports as
// an unknown bill type.
const BillType *findBillType(const std::string &code)
{
    for (const auto &t : billTypes())
        if (t.code == code)
            return &t;
    return nullptr;
}

// Gathers every row that lists the path among its fetch paths, in table order, so
// "/front/summary/bill" yields "11" then "22". An unknown path gives an empty vector, which
// callers use as the test for a fetch route.
std::vector<const BillType *> billTypesByFetchPath(const std::string &path)
{
    std::vector<const BillType *> out;
    for (const auto &t : billTypes())
        if (std::find(t.fetchPaths.begin(), t.fetchPaths.end(), path) != t.fetchPaths.end())
            out.push_back(&t);
    return out;
}

const BillType *billTypeByConfirmPath(const std::string &path)
{
    // Checking for emptiness keeps an empty path from matching rows that have no confirmation,
    // such as "15".
    for (const auto &t : billTypes())
        if (!t.confirmPath.empty() && t.confirmPath == path)
            return &t;
    return nullptr;
}

const BillType *billTypeByListPath(const std::string &path)
{
    // The same emptiness check keeps an empty path from matching types that have no unprinted
    // list.
    for (const auto &t : billTypes())
        if (!t.listPath.empty() && t.listPath == path)
            return &t;
    return nullptr;
}

} // namespace ktv::cloud
