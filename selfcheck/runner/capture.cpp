/*
 * Routes the three standard C++ streams through routers that read a thread-local pointer on every
 * write: a thread inside a CaptureScope appends to that scope's buffer, and any other thread
 * writes to the stream's original buffer. CaptureRouting swaps the routers in and back out;
 * CaptureScope sets and restores the pointer.
 */
#include "runner/capture.hpp"

#include <iostream>

namespace zarn_runner {

namespace {

thread_local std::string* tls_capture = nullptr;

}  // namespace

// Unbuffered on purpose: each write is routed the moment it is made, by the thread that
// makes it, so the router itself holds no state that threads could share.
class CaptureRouting::Router final : public std::streambuf {
 public:
  explicit Router(std::streambuf* target) : target_(target) {}
  std::streambuf* target() const { return target_; }

 protected:
  int_type overflow(int_type c) override {
    // An end-of-file argument carries no character to write; not_eof reports success without
    // writing anything.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (std::string* capture = tls_capture) {
      capture->push_back(traits_type::to_char_type(c));
      return c;
    }
    return target_->sputc(traits_type::to_char_type(c));
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (std::string* capture = tls_capture) {
      capture->append(text, static_cast<std::size_t>(count));
      return count;
    }
    return target_->sputn(text, count);
  }

  int sync() override { return tls_capture != nullptr ? 0 : target_->pubsync(); }

 private:
  std::streambuf* target_;
};

struct CaptureRouting::Installed {
  Router out{std::cout.rdbuf()};
  Router err{std::cerr.rdbuf()};
  Router log{std::clog.rdbuf()};
};

CaptureRouting::CaptureRouting() : installed_(std::make_unique<Installed>()) {
  // Flushed first so that what cout has already buffered reaches its own target and not the
  // router.
  std::cout.flush();
  std::cout.rdbuf(&installed_->out);
  std::cerr.rdbuf(&installed_->err);
  std::clog.rdbuf(&installed_->log);
}

CaptureRouting::~CaptureRouting() {
  // Puts the saved buffers back before installed_ is destroyed after this body, so no stream is
  // left pointing at a freed router.
  std::cout.rdbuf(installed_->out.target());
  std::cerr.rdbuf(installed_->err.target());
  std::clog.rdbuf(installed_->log.target());
}

// Saving the previous pointer lets scopes nest: the inner buffer takes the output until it ends,
// then the outer one again.
CaptureScope::CaptureScope(std::string& buffer) : previous_(tls_capture) { tls_capture = &buffer; }

CaptureScope::~CaptureScope() { tls_capture = previous_; }

}  // namespace zarn_runner
