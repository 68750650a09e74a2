# CVFLASH_SANITIZE applies to every target of the build, so library, tests and app agree.
if(CVFLASH_SANITIZE)
  add_compile_options(-fsanitize=${CVFLASH_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${CVFLASH_SANITIZE})
  if(CVFLASH_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
