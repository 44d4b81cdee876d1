# LM_SANITIZE=address  -> AddressSanitizer + UndefinedBehaviorSanitizer
# LM_SANITIZE=thread   -> ThreadSanitizer
set(LM_SANITIZE "" CACHE STRING "Sanitizer build: address or thread (empty: none)")
if(LM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(LM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT LM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LM_SANITIZE must be address, thread or empty")
endif()
