// Receiver ids and alert ids of the bench: valid UUID texts made from a number,
// so the driver, the reference clients and the core's configuration agree.
'use strict';

const hex12 = (n) => n.toString(16).padStart(12, '0');

const receiverId = (index) => `00000000-0000-4000-8000-${hex12(index)}`;
const alertId = (sequence) => `b0000000-0000-4000-8000-${hex12(sequence)}`;

module.exports = { receiverId, alertId };
