# Warnings for our own targets only (third-party sources are built without them).
function(meshlark_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor
                              -Wimplicit-fallthrough -Wno-missing-field-initializers>)
endfunction()
