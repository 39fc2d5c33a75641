// wsprintf and wvsprintf, with Windows' formatting, and their bounded forms.
//
//   %[-][#][0][width][.precision][l]type   type: s c d i u x X; %% is a percent sign
//
// Without l, d i u x X read an int and format its low 16 bits (an int of Win16): d and i as a
// signed 16-bit value, u x X as an unsigned one. With l they read 32 bits (LONG or DWORD). The
// precision is the most characters of a string, or the fewest digits of a number; # puts 0x (0X)
// before a non-zero hexadecimal number. A null string pointer prints "(null)". Anything else
// after % is copied as it stands.
#include <windows.h>

#include <string.h>

namespace {

constexpr int kWindowsLimit = 1024; // what wsprintf writes at most, the terminating zero included

class Output final {
public:
    Output(char* out, int capacity)
        : m_out(out)
        , m_room(capacity > 0 ? capacity - 1 : 0)
    {
    }
    void put(char c)
    {
        if (m_length < m_room)
            m_out[m_length++] = c;
    }
    void put(const char* text, int count)
    {
        for (int i = 0; i < count; ++i)
            put(text[i]);
    }
    void pad(char c, int count)
    {
        for (int i = 0; i < count; ++i)
            put(c);
    }
    int finish()
    {
        m_out[m_length] = '\0';
        return m_length;
    }

private:
    char* m_out;
    int m_room;
    int m_length = 0;
};

int Format(char* out, int capacity, const char* format, va_list args)
{
    if (!out || capacity <= 0)
        return 0;
    Output o(out, capacity);
    const char* f = format ? format : "";
    while (*f) {
        if (*f != '%') {
            o.put(*f++);
            continue;
        }
        const char* start = f++;
        bool left = false, zero = false, prefix = false;
        for (;; ++f) {
            if (*f == '-')
                left = true;
            else if (*f == '0')
                zero = true;
            else if (*f == '#')
                prefix = true;
            else
                break;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9')
            width = width < 10000 ? width * 10 + (*f++ - '0') : (f++, width);
        int precision = -1;
        if (*f == '.') {
            ++f;
            precision = 0;
            while (*f >= '0' && *f <= '9')
                precision = precision < 10000 ? precision * 10 + (*f++ - '0') : (f++, precision);
        }
        bool wide = false;
        if (*f == 'l' || *f == 'L') {
            wide = true;
            ++f;
        } else if (*f == 'h') {
            ++f;
        }

        char digits[40];
        const char* body = digits;
        int length = 0;
        const char* sign = "";
        const char* hexprefix = "";
        bool number = true;
        switch (*f) {
        case '%':
            o.put('%');
            ++f;
            continue;
        case 'c':
            digits[0] = (char)va_arg(args, int);
            length = 1;
            number = false;
            break;
        case 's': {
            const char* s = va_arg(args, const char*);
            body = s ? s : "(null)";
            length = 0;
            while (body[length] && (precision < 0 || length < precision))
                ++length;
            number = false;
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X': {
            char type = *f;
            uint32_t value;
            bool negative = false;
            if (type == 'd' || type == 'i') {
                int32_t v = wide ? (int32_t)va_arg(args, int32_t) : (int32_t)(int16_t)va_arg(args, int);
                negative = v < 0;
                value = negative ? (uint32_t)0 - (uint32_t)v : (uint32_t)v;
            } else {
                value = wide ? (uint32_t)va_arg(args, uint32_t) : (uint32_t)(uint16_t)va_arg(args, int);
            }
            const char* set = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            uint32_t radix = (type == 'x' || type == 'X') ? 16 : 10;
            char reversed[40];
            int n = 0;
            do {
                reversed[n++] = set[value % radix];
                value /= radix;
            } while (value);
            while (precision > n && n < 32)
                reversed[n++] = '0';
            for (int i = 0; i < n; ++i)
                digits[i] = reversed[n - 1 - i];
            length = n;
            if (negative)
                sign = "-";
            if (prefix && radix == 16 && !(n == 1 && digits[0] == '0'))
                hexprefix = type == 'X' ? "0X" : "0x";
            break;
        }
        default:
            // Not a conversion: the text stands as written.
            o.put(start, int(f - start));
            continue;
        }
        ++f;

        int extra = (int)strlen(sign) + (int)strlen(hexprefix);
        int fill = width > length + extra ? width - length - extra : 0;
        if (!left && !(zero && number))
            o.pad(' ', fill);
        o.put(sign, (int)strlen(sign));
        o.put(hexprefix, (int)strlen(hexprefix));
        if (!left && zero && number)
            o.pad('0', fill);
        o.put(body, length);
        if (left)
            o.pad(' ', fill);
    }
    return o.finish();
}

} // namespace

extern "C" int wvsprintf(LPSTR lpszOut, LPCSTR lpszFormat, va_list args)
{
    return Format(lpszOut, kWindowsLimit, lpszFormat, args);
}

extern "C" int wsprintf(LPSTR lpszOut, LPCSTR lpszFormat, ...)
{
    va_list args;
    va_start(args, lpszFormat);
    int n = Format(lpszOut, kWindowsLimit, lpszFormat, args);
    va_end(args);
    return n;
}

extern "C" int wvsprintfn(LPSTR lpszOut, int cbOut, LPCSTR lpszFormat, va_list args)
{
    return Format(lpszOut, cbOut, lpszFormat, args);
}

extern "C" int wsprintfn(LPSTR lpszOut, int cbOut, LPCSTR lpszFormat, ...)
{
    va_list args;
    va_start(args, lpszFormat);
    int n = Format(lpszOut, cbOut, lpszFormat, args);
    va_end(args);
    return n;
}
