pb_with_imaging_module(${PB_TEST})
