// SPDX-License-Identifier: Apache-2.0
// ZOLException.h
//
// The runtime's exceptions. Each carries a UTF-16 message, the source file of
// the throw (its path below the source root, without extension) and the line.
// Thrown by value, caught by reference.
//   ZOLMsgBase <- ZOLMsgData <- ZOLMessage        (the message payload)
//   std::exception, ZOLMessage <- ZOLException <- ZOLERuntimeError <- ZOLE...

#pragma once

#include <exception>
#include <string>

#include "ZOLSysExport.h"

/// Root of the message payload.
class ZOL_SYSTEM_API ZOLMsgBase {
  public:
    virtual ~ZOLMsgBase();
};

/// The fields of a message.
class ZOL_SYSTEM_API ZOLMsgData : public ZOLMsgBase {
  public:
    ZOLMsgData(std::u16string message, std::string sourceFile, int line);
    ~ZOLMsgData() override;

    const std::u16string& getMessage() const noexcept { return message; }
    const std::string& getSourceFile() const noexcept { return sourceFile; }
    int getLine() const noexcept { return line; }

  private:
    std::u16string message;
    std::string sourceFile;
    int line;
};

/// A message: the data and its UTF-8 rendering.
class ZOL_SYSTEM_API ZOLMessage : public ZOLMsgData {
  public:
    ZOLMessage(std::u16string message, std::string sourceFile, int line);
    ~ZOLMessage() override;

    /// The message as UTF-8.
    const std::string& getUtf8() const noexcept { return utf8; }

  private:
    std::string utf8;
};

/// Base of every exception of the runtime and of the library.
class ZOL_SYSTEM_API ZOLException : public std::exception, public ZOLMessage {
  public:
    ZOLException(std::u16string message, std::string sourceFile, int line);
    ZOLException(const ZOLException&) = default;
    ZOLException(ZOLException&&) noexcept = default;
    ~ZOLException() override;
    const char* what() const noexcept override;
};

class ZOL_SYSTEM_API ZOLERuntimeError : public ZOLException {
  public:
    using ZOLException::ZOLException;
    ZOLERuntimeError(const ZOLERuntimeError&) = default;
    ZOLERuntimeError(ZOLERuntimeError&&) noexcept = default;
    ~ZOLERuntimeError() override;
};

/// Something is registered twice.
class ZOL_SYSTEM_API ZOLEAlreadyRegistered : public ZOLERuntimeError {
  public:
    using ZOLERuntimeError::ZOLERuntimeError;
    ZOLEAlreadyRegistered(const ZOLEAlreadyRegistered&) = default;
    ZOLEAlreadyRegistered(ZOLEAlreadyRegistered&&) noexcept = default;
    ~ZOLEAlreadyRegistered() override;
};

/// A checked conversion found an object of the wrong class.
class ZOL_SYSTEM_API ZOLEInvalidCast : public ZOLERuntimeError {
  public:
    using ZOLERuntimeError::ZOLERuntimeError;
    ZOLEInvalidCast(const ZOLEInvalidCast&) = default;
    ZOLEInvalidCast(ZOLEInvalidCast&&) noexcept = default;
    ~ZOLEInvalidCast() override;
};

/// Something looked up or removed is not there.
class ZOL_SYSTEM_API ZOLENotFound : public ZOLERuntimeError {
  public:
    using ZOLERuntimeError::ZOLERuntimeError;
    ZOLENotFound(const ZOLENotFound&) = default;
    ZOLENotFound(ZOLENotFound&&) noexcept = default;
    ~ZOLENotFound() override;
};

/// An argument the operation cannot accept (an empty functor, a null target).
class ZOL_SYSTEM_API ZOLEInvalidArgument : public ZOLERuntimeError {
  public:
    using ZOLERuntimeError::ZOLERuntimeError;
    ZOLEInvalidArgument(const ZOLEInvalidArgument&) = default;
    ZOLEInvalidArgument(ZOLEInvalidArgument&&) noexcept = default;
    ~ZOLEInvalidArgument() override;
};

/// The object is not in a state that allows the operation (e.g. it has no lock).
class ZOL_SYSTEM_API ZOLEInvalidState : public ZOLERuntimeError {
  public:
    using ZOLERuntimeError::ZOLERuntimeError;
    ZOLEInvalidState(const ZOLEInvalidState&) = default;
    ZOLEInvalidState(ZOLEInvalidState&&) noexcept = default;
    ~ZOLEInvalidState() override;
};

/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
ZOL_SYSTEM_API std::string ZOLSysToUtf8(const std::u16string& text);
