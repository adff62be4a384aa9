# Cases that take over 30 seconds in a CI pass on two cores (the plain or a sanitizer build); the fuzz runs
# carry the label themselves.
vomba_slow_tests(test-arch-table arch_table.batch_and_step_logits_equal_the_reference
                                 arch_table.files_without_a_required_tensor_fail_to_load)
vomba_slow_tests(test-cpu-repack cpu_repack.gemv_over_many_groups_gives_each_group_its_own_bits)
vomba_slow_tests(test-quants quant_accuracy.round_trip_error_below_format_limit_and_weighted_no_worse)
vomba_slow_tests(test-grammar-sampler grammar_sampler.hostile_trigger_patterns)
