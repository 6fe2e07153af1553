add_compile_options(-Wall -Wextra)
if(KALVOR_WERROR)
  add_compile_options(-Werror)
endif()
