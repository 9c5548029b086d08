#include "net/tasks.hpp"

#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/system_error.hpp>

namespace vostrel_net {

bool is_cancellation(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const asio::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& all) {
        // A race whose every branch was cancelled reports the first one.
        return all.first_exception() && is_cancellation(all.first_exception());
    } catch (...) {
        return false;
    }
}

}  // namespace vostrel_net
