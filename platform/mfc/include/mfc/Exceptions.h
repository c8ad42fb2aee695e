// The two exception classes that the code base throws besides Windows error numbers:
// lack of memory, and a failure carrying an HRESULT.
#pragma once

#include <exception>

#include "mfc/WinTypes.h"

class CException : public std::exception {
public:
    const char* what() const noexcept override { return "exception"; }
};

class CMemoryException : public CException {
public:
    const char* what() const noexcept override { return "out of memory"; }
};

class COleException : public CException {
public:
    explicit COleException(SCODE sc) : m_sc(sc) {}
    const char* what() const noexcept override { return "operation failed"; }
    SCODE m_sc;
};

[[noreturn]] inline void AfxThrowMemoryException()
{
    throw CMemoryException();
}

[[noreturn]] inline void AfxThrowOleException(SCODE sc)
{
    throw COleException(sc);
}
