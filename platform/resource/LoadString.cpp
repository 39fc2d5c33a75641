#include "win16/resapi.h"
#include "win16/resource/Resources.h"

#include <cstring>

int LoadString(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int nBufferMax)
{
    if (!lpBuffer || nBufferMax <= 0)
        return 0;
    lpBuffer[0] = '\0';
    const win16::res::ResourceModule* module = win16::res::module_for(hInstance);
    if (!module)
        return 0;
    std::optional<std::string> text = module->string(uID);
    if (!text)
        return 0;
    // A zero byte written into the text ("\0") ends it, as it would in a C string.
    size_t length = std::min(std::strlen(text->c_str()), static_cast<size_t>(nBufferMax - 1));
    std::memcpy(lpBuffer, text->data(), length);
    lpBuffer[length] = '\0';
    return static_cast<int>(length);
}
