# Applied globally so that every object of the program, its plugins and its tests share one runtime.
if(ORVANE_SANITIZER STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang also flags adding an offset to a null pointer, which rapidjson 1.1.0's internal
    # stack does on the first push of every Writer and Reader (its buffer is allocated
    # lazily), so every JSON use would end a run there. GCC does not check it.
    add_compile_options(-fno-sanitize=pointer-overflow)
  endif()
elseif(ORVANE_SANITIZER STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ORVANE_SANITIZER STREQUAL "")
  message(FATAL_ERROR "Unknown ORVANE_SANITIZER '${ORVANE_SANITIZER}' (use asan or tsan)")
endif()
