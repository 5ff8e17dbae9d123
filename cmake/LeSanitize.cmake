# One switch for the sanitizer builds: LE_SANITIZE=address (ASan + UBSan, leaks fail) or
# LE_SANITIZE=thread (TSan). Applied to every target of the tree.
if(LE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(LE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_compile_definitions(LE_TSAN=1)
  add_link_options(-fsanitize=thread)
elseif(NOT LE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LE_SANITIZE must be empty, 'address' or 'thread' (got '${LE_SANITIZE}')")
endif()

# Fuzz builds instrument the whole tree for coverage and address/undefined checks; the
# harness executables add the libFuzzer driver itself.
if(LE_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
