/*
 * Gives a handler access to values carried in a cookie. Reads and changes go through Load, which
 * decodes the cookie at most once. Changes stay in memory until Save puts the whole map into a
 * Set-Cookie header, so Save has to run before the response is sent.
 */
#include "http/session.h"

#include <cstdio>

#include "http/response.h"

namespace velto::http {

Session::Session(SessionValues values) : values_(std::move(values)) {}

Session::Session(const SessionCodec* codec, std::optional<std::string> cookieValue)
    : codec_(codec), cookie_(std::move(cookieValue)), loaded_(false) {}

void Session::Load() {
  if (loaded_) return;
  // Set before decoding, so a cookie that fails is reported once and not tried again.
  loaded_ = true;
  if (!codec_ || !cookie_) return;
  auto decoded = codec_->Decode(*cookie_);
  if (decoded.ok()) {
    values_ = std::move(decoded).value();
  } else {
    // One write per line, so concurrent reports do not interleave.
    std::string line = "[sessions] ERROR! " + decoded.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  cookie_.reset();
}

std::optional<std::string> Session::Get(std::string_view key) {
  Load();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void Session::Set(std::string_view key, std::string value) {
  // Save writes the whole map, so the existing values must be loaded first or they would be lost
  // from the new cookie.
  Load();
  values_.insert_or_assign(std::string(key), std::move(value));
  changed_ = true;
}

void Session::Delete(std::string_view key) {
  Load();
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
  changed_ = true;
}

SessionValues Session::Values() {
  Load();
  return values_;
}

Status Session::Save(Response& response) {
  if (!changed_ || !codec_) return Status::Ok();
  auto header = codec_->EncodeSetCookie(values_);
  if (!header.ok()) return header.error();
  response.AddHeader("Set-Cookie", *header);
  // Cleared after the header is added, so a failed encoding leaves the change pending for another
  // Save.
  changed_ = false;
  return Status::Ok();
}

}  // namespace velto::http
