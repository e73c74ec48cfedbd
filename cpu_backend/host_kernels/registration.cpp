// Registers the host kernels with the CPU device, on processors that run them
// (AVX2 and FMA); elsewhere every kernel runs on the emulator. Compiled
// without those instruction sets, since it runs before the check.
#include <cpu_device/kernel.h>

#include "host_kernels.h"
#include "line_search_kernel.cuh"
#include "low_rank_kernel.cuh"
#include "sinkhorn_bcd_kernel.cuh"
#include "sinkhorn_splr_kernel.cuh"
#include "utils.cuh"

namespace {

bool register_all() {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return false;
  using cpu_device::register_host_kernel;
  register_host_kernel(optimal_alpha_kernel, host_kernels::optimal_alpha);
  register_host_kernel(optimal_beta_kernel, host_kernels::optimal_beta);
  register_host_kernel(compute_marginal_a_kernel, host_kernels::marginal_a);
  register_host_kernel(compute_transport_plan_kernel, host_kernels::transport_plan);

  register_host_kernel(T_fused_kernel, host_kernels::plan_pass);
  register_host_kernel(line_search_fused_kernel2, host_kernels::plan_pass);
  register_host_kernel(recompute_nonzero_values_kernel, host_kernels::recompute_nonzero_values);
  register_host_kernel(obj_grad_kernel, host_kernels::obj_grad);
  register_host_kernel(shift_gamma_kernel, host_kernels::shift_gamma);
  register_host_kernel(write_diagonal_kernel, host_kernels::write_diagonal);
  register_host_kernel(extract_columns_and_count_kernel, host_kernels::extract_columns_and_count);
  register_host_kernel(line_search_fused_kernel1, host_kernels::line_search_trial_point);
  register_host_kernel(line_search_fused_kernel3, host_kernels::line_search_objective);

  register_host_kernel(low_rank_fused_kernel, host_kernels::low_rank_pairs);
  register_host_kernel(search_direc_dot_kernel, host_kernels::search_direction_dots);
  register_host_kernel(update_direc_kernel, host_kernels::update_direction);

  register_host_kernel(compute_log_vector_kernel, host_kernels::log_vector);
  register_host_kernel(compute_scaling_inplace_kernel, host_kernels::scale_in_place);
  register_host_kernel(compute_axpy_kernel, host_kernels::axpy);
  register_host_kernel(compute_squared_l2_distance_kernel, host_kernels::squared_l2_distance);
  register_host_kernel(compute_squared_l2_norm_kernel, host_kernels::squared_l2_norm);
  register_host_kernel(compute_dot_prod_kernel, host_kernels::dot_product);
  register_host_kernel(compute_block_squared_l2_norm_kernel, host_kernels::block_squared_l2_norm);
  register_host_kernel(compute_block_dot_prod_kernel, host_kernels::block_dot_product);
  return true;
}

// Linked as object files into every binary that holds the core, so this runs
// at load time there.
[[maybe_unused]] const bool registered = register_all();

}  // namespace
