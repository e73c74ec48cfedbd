// Registers this instruction set's host kernels with the CPU device. Compiled
// once per instruction set, without switching to it: it only hands over the
// kernels' addresses.
#include <cpu_device/kernel.h>

#include "dual_hessian.cuh"
#include "host_kernels.h"
#include "line_search_kernel.cuh"
#include "low_rank_kernel.cuh"
#include "sinkhorn_bcd_kernel.cuh"
#include "sinkhorn_splr_kernel.cuh"
#include "utils.cuh"

namespace host_kernels {
// Maps kernels of the core to the host functions that compute a whole launch in one call.
// select.cpp picks one instruction set and calls its register_all while the binary loads. The
// function names on the right resolve to the copies in this HOST_KERNELS_ISA namespace, so each
// set hands over its own code under the same kernel keys.
inline namespace HOST_KERNELS_ISA {

void register_all() {
  using cpu_device::register_host_kernel;
  register_host_kernel(optimal_alpha_kernel, optimal_alpha);
  register_host_kernel(optimal_beta_kernel, optimal_beta);
  register_host_kernel(optimal_beta_finish_kernel, optimal_beta_finish);
  register_host_kernel(iterate_difference_kernel, iterate_difference);
  register_host_kernel(compute_transport_plan_kernel, transport_plan);

  // Both kernels share plan_pass, which adds into the row and column sums; its store_T argument
  // decides whether the plan entries and their flat indices are written too.
  register_host_kernel(T_fused_kernel, plan_pass);
  register_host_kernel(line_search_fused_kernel2, plan_pass);
  register_host_kernel(recompute_nonzero_values_kernel, recompute_nonzero_values);
  register_host_kernel(obj_grad_kernel, obj_grad);
  register_host_kernel(shift_gamma_kernel, shift_gamma);
  register_host_kernel(write_diagonal_kernel, write_diagonal);
  register_host_kernel(extract_columns_and_count_kernel, extract_columns_and_count);
  // The trial point clears its sums and plan_pass adds without clearing, so the objective, which
  // reads row and column sums, has to come after both.
  register_host_kernel(line_search_fused_kernel1, line_search_trial_point);
  register_host_kernel(line_search_fused_kernel3, line_search_objective);

  register_host_kernel(hessian_offdiagonal_kernel, hessian_offdiagonal);
  register_host_kernel(hessian_diagonal_kernel, hessian_diagonal);
  register_host_kernel(hessian_jacobi_kernel, hessian_jacobi);
  register_host_kernel(hessian_cg_step_kernel, hessian_cg_step);
  register_host_kernel(plan_candidates_kernel, plan_candidates);

  register_host_kernel(low_rank_fused_kernel, low_rank_pairs);
  register_host_kernel(search_direc_dot_kernel, search_direction_dots);
  register_host_kernel(update_direc_kernel, update_direction);

  register_host_kernel(compute_log_vector_kernel, log_vector);
  register_host_kernel(compute_scaling_inplace_kernel, scale_in_place);
  register_host_kernel(compute_axpy_kernel, axpy);
  register_host_kernel(compute_squared_l2_distance_kernel, squared_l2_distance);
  register_host_kernel(compute_squared_l2_norm_kernel, squared_l2_norm);
  register_host_kernel(compute_dot_prod_kernel, dot_product);
  // The block versions overwrite one partial per block, while the three reductions above add into
  // a single result, so the two kinds cannot be swapped.
  register_host_kernel(compute_block_squared_l2_norm_kernel, block_squared_l2_norm);
  register_host_kernel(compute_block_dot_prod_kernel, block_dot_product);
}

}  // namespace HOST_KERNELS_ISA
}  // namespace host_kernels
