# SANITIZER=address builds with AddressSanitizer and UndefinedBehaviorSanitizer
# together; thread builds with ThreadSanitizer. Applied to every target so the
# stand-in libraries are instrumented too.
if(SANITIZER STREQUAL "address")
  set(_san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(SANITIZER STREQUAL "thread")
  set(_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(SANITIZER STREQUAL "undefined")
  set(_san_flags -fsanitize=undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(NOT SANITIZER STREQUAL "")
  message(FATAL_ERROR "SANITIZER must be address, thread, undefined or empty")
endif()
if(_san_flags)
  add_compile_options(${_san_flags})
  add_link_options(${_san_flags})
endif()
