import { createRoot } from 'react-dom/client';
import { Provider } from 'react-redux';
import { exposeCallsForAutomation, exposeStoreForAutomation } from './core/automation';
import { RootView } from './app/RootView';
import { makeStore } from './core/store';
import { watchRest } from './core/rest';
import { answerCloseRequests } from './core/closing';
import { updatePresence } from './core/presence';
import { sendEventsMessage } from './social/events';

const store = makeStore();
exposeStoreForAutomation(store);
exposeCallsForAutomation({ updatePresence });
exposeCallsForAutomation({ sendEventsMessage });
watchRest();
answerCloseRequests();

const root = document.getElementById('root');
if (!root) throw new Error('index.html has no #root');
createRoot(root).render(
  <Provider store={store}>
    <RootView />
  </Provider>,
);
