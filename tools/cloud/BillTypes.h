#pragma once
// The bill types the terminal prints, as the cloud sees them: where each is
// fetched, confirmed and listed while unprinted, the key that names one bill,
// and the push that announces a new one. One table, so that the fetch, the
// confirmation and the unprinted lists can never disagree about a type.

#include <optional>
#include <string>
#include <vector>

namespace ktv::cloud {

struct BillType {
    std::string code;                    // "01" ... "23"
    std::vector<std::string> fetchPaths; // every path that answers the bill detail
    std::string confirmPath;             // empty: the terminal never confirms this type
    std::string listPath;                // empty: no unprinted list
    std::string lookupKey;               // job-id member naming the bill
    std::string pushKind;                // "print", "summary", "transfer", "settle", "msg", "" (none)
    std::string settleBill;              // "Bill" member of a settlement push
    std::string msgFlag;                 // "Flag" member of a message push
};

const std::vector<BillType> &billTypes();
const BillType *findBillType(const std::string &code);
// Bill types answered by a fetch path ("/front/bill" serves "16" and "23").
std::vector<const BillType *> billTypesByFetchPath(const std::string &path);
const BillType *billTypeByConfirmPath(const std::string &path);
const BillType *billTypeByListPath(const std::string &path);

} // namespace ktv::cloud
