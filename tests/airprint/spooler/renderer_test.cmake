pb_with_program_modules(${PB_TEST})
