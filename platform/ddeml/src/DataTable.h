// The data handles of the process. A handle belongs to the instance that made it (or for which
// DDEML made it); "lent" handles are the ones DDEML hands to a callback and frees after it.
#pragma once

#include <windows.h>
#include <ddeml.h>

#include <map>
#include <string>

namespace win16::ddeml {

struct DataObject {
    DWORD instance = 0;
    std::string bytes;
    UINT format = 0;
    HSZ item = 0;
    bool app_owned = false; // HDATA_APPOWNED: passing it on does not free it
    bool lent = false;      // DDEML's, valid for the callback it was given to
};

class DataTable final {
public:
    static DataTable& the();

    HDDEDATA add(DataObject object);
    DataObject* find(HDDEDATA handle);
    bool remove(HDDEDATA handle);
    void remove_all(DWORD instance);

    // The largest handle DdeCreateDataHandle and DdeAddData make.
    static constexpr DWORD kMaxSize = 256u * 1024 * 1024;

private:
    std::map<HDDEDATA, DataObject> m_objects;
    HDDEDATA m_next = 0x00100001;
};

} // namespace win16::ddeml
